// Percent-decoding with "+" kept (paths, parameter values) and "+" read as
// a blank (form-encoded queries).
#include "base/percent_decode.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// Byte by byte, as the decoding is defined: an escape is "%" and two
// hexadecimal digits; with plusIsBlank "+" is a blank.
std::optional<std::string> decodedByteByByte(std::string_view s, bool plusIsBlank) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += plusIsBlank && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

TEST(PercentDecodeSweep, EveryShortTextDecodesAsByteByByte) {
  const std::string alphabet = "%2fF+aG";
  std::vector<std::string> texts{""};
  for (std::size_t from = 0; from < texts.size(); ++from) {
    if (texts[from].size() == 6) continue;
    for (const char c : alphabet) texts.push_back(texts[from] + c);
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(percentDecode(t), decodedByteByByte(t, false)) << t;
    EXPECT_EQ(formDecode(t), decodedByteByByte(t, true)) << t;
  }
}

}  // namespace
}  // namespace mossgate::base
