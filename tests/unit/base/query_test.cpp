#include "base/query.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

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
    [](const auto& caseInfo) { return caseInfo.param.name; });

TEST(QueryValue, FirstValueOrNothing) {
  EXPECT_EQ(queryValue("id=a+b&id=c", "id"), "a b");
  EXPECT_EQ(queryValue("progressId=prog_1_2", "progressId"), "prog_1_2");
  EXPECT_EQ(queryValue("x=1", "id"), std::nullopt);
  EXPECT_EQ(queryValue("id=", "id"), "");
  EXPECT_EQ(queryValue("ID=1", "id"), std::nullopt);
}

}  // namespace
}  // namespace mossgate::base
