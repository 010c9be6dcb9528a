// Percent-decoding with "+" kept (paths, parameter values) and "+" read as
// a blank (form-encoded queries).
#include "base/percent_decode.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct DecodeCase {
  std::string name, in;
  bool form;  // "+" read as a blank
  std::optional<std::string> want;
};

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(c.form ? formDecode(c.in) : percentDecode(c.in), c.want);
}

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
                      DecodeCase{"DoubleEncoded", "%2541", false, "%41"}, DecodeCase{"FormPlain", "a%20b", true, "a b"},
                      DecodeCase{"FormBadEscape", "a+%g1", true, std::nullopt}, DecodeCase{"HighByte", "\xff%ff", false, "\xff\xff"},
                      DecodeCase{"EscapeAtEnd", "ab%41", false, "abA"}, DecodeCase{"FormEscapeOfBlank", "%20+", true, "  "}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace mossgate::base
