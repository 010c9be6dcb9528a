#include "base/query.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

struct DecodeCase {
  std::string name, in;
  bool plusIsSpace;
  std::optional<std::string> want;
};

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) { EXPECT_EQ(percentDecode(GetParam().in, GetParam().plusIsSpace), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, PercentDecodeTest,
    ::testing::Values(DecodeCase{"Plain", "/abc", false, "/abc"}, DecodeCase{"Space", "a%20b", false, "a b"},
                      DecodeCase{"LowerHex", "%c3%bc", false, "\xc3\xbc"}, DecodeCase{"UpperHex", "%C3%BC", false, "\xc3\xbc"},
                      DecodeCase{"Nul", "a%00b", false, std::string("a\0b", 3)}, DecodeCase{"Percent", "%25", false, "%"},
                      DecodeCase{"PlusKeptInPath", "a+b", false, "a+b"}, DecodeCase{"PlusInQuery", "a+b", true, "a b"},
                      DecodeCase{"EncodedPlus", "%2B", true, "+"}, DecodeCase{"Empty", "", false, ""},
                      DecodeCase{"NoDigits", "%", false, std::nullopt}, DecodeCase{"OneDigit", "%4", false, std::nullopt},
                      DecodeCase{"OneDigitMid", "a%4/", false, std::nullopt}, DecodeCase{"NotHex", "%zz", false, std::nullopt},
                      DecodeCase{"HalfHex", "%4g", false, std::nullopt}, DecodeCase{"TrailingPercent", "abc%", true, std::nullopt},
                      DecodeCase{"DoubleEncoded", "%2541", false, "%41"}),
    [](const auto& info) { return info.param.name; });

struct QueryCase {
  std::string name, raw;
  std::vector<std::pair<std::string, std::string>> want;
};

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, Parses) { EXPECT_EQ(parseQuery(GetParam().raw), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseQueryTest,
    ::testing::Values(QueryCase{"Empty", "", {}}, QueryCase{"One", "id=1", {{"id", "1"}}},
                      QueryCase{"Two", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      QueryCase{"Repeated", "id=a+b&id=c", {{"id", "a b"}, {"id", "c"}}},
                      QueryCase{"NoValue", "flag", {{"flag", ""}}}, QueryCase{"EmptyValue", "k=", {{"k", ""}}},
                      QueryCase{"EmptyPairsSkipped", "&&a=1&", {{"a", "1"}}},
                      QueryCase{"SemicolonDropped", "a=1;b=2&c=3", {{"c", "3"}}},
                      QueryCase{"BadEscapeDropped", "a=%zz&b=%41", {{"b", "A"}}},
                      QueryCase{"BadKeyDropped", "%=1&ok=1", {{"ok", "1"}}},
                      QueryCase{"EqualsInValue", "a=b=c", {{"a", "b=c"}}},
                      QueryCase{"EncodedAmpersand", "a=x%26y", {{"a", "x&y"}}}),
    [](const auto& info) { return info.param.name; });

TEST(QueryValue, FirstValueOrNothing) {
  EXPECT_EQ(queryValue("id=a+b&id=c", "id"), "a b");
  EXPECT_EQ(queryValue("progressId=prog_1_2", "progressId"), "prog_1_2");
  EXPECT_EQ(queryValue("x=1", "id"), std::nullopt);
  EXPECT_EQ(queryValue("id=", "id"), "");
  EXPECT_EQ(queryValue("ID=1", "id"), std::nullopt);
}

}  // namespace
}  // namespace mossgate::base
