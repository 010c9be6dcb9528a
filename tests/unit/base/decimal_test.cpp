#include "base/decimal.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct DecimalCase {
  std::string_view name;
  std::string text;
  std::optional<std::int64_t> want;
  DecimalRule rule = kSigned;
};

class ParseDecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalTest, Parses) {
  const auto& c = GetParam();
  EXPECT_EQ(parseDecimal(c.text, c.rule), c.want) << "text: \"" << c.text << "\"";
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    All, ParseDecimalTest,
    ::testing::Values(
        DecimalCase{"Plain", "8080", 8080}, DecimalCase{"Zero", "0", 0}, DecimalCase{"PlusSign", "+80", 80},
        DecimalCase{"MinusSign", "-1", -1}, DecimalCase{"MinusZero", "-0", 0},
        DecimalCase{"LeadingZeros", "0008000", 8000}, DecimalCase{"SignedLeadingZeros", "-007", -7},
        DecimalCase{"AboveTcpRange", "65536", 65536}, DecimalCase{"Max", "9223372036854775807", kMax},
        // 18 digits are read without overflow checks, 19 with them.
        DecimalCase{"EighteenDigits", "999999999999999999", 999999999999999999},
        DecimalCase{"MinusEighteenDigits", "-999999999999999999", -999999999999999999},
        DecimalCase{"EighteenWithALetterLast", "99999999999999999x", std::nullopt},
        DecimalCase{"NineteenDigits", "1000000000000000000", 1000000000000000000},
        DecimalCase{"MaxWithZeros", "+0009223372036854775807", kMax},
        DecimalCase{"Min", "-9223372036854775808", kMin},
        DecimalCase{"OneAboveMax", "9223372036854775808", std::nullopt},
        DecimalCase{"OneBelowMin", "-9223372036854775809", std::nullopt},
        DecimalCase{"FarTooLong", "99999999999999999999999", std::nullopt},
        DecimalCase{"PositiveMinMagnitude", "+9223372036854775808", std::nullopt},
        DecimalCase{"Empty", "", std::nullopt}, DecimalCase{"SignOnly", "+", std::nullopt},
        DecimalCase{"MinusOnly", "-", std::nullopt}, DecimalCase{"TwoSigns", "+-1", std::nullopt},
        DecimalCase{"DoubleMinus", "--1", std::nullopt}, DecimalCase{"LeadingSpace", " 80", std::nullopt},
        DecimalCase{"TrailingSpace", "80 ", std::nullopt}, DecimalCase{"TrailingNewline", "80\n", std::nullopt},
        DecimalCase{"HexPrefix", "0x50", std::nullopt}, DecimalCase{"Underscore", "8_000", std::nullopt},
        DecimalCase{"Comma", "8,000", std::nullopt}, DecimalCase{"Fraction", "80.0", std::nullopt},
        DecimalCase{"Exponent", "8e3", std::nullopt}, DecimalCase{"Letters", "abc", std::nullopt},
        DecimalCase{"TrailingLetter", "80a", std::nullopt},
        DecimalCase{"FullWidthDigit", "\xEF\xBC\x98", std::nullopt},
        DecimalCase{"EmbeddedNul", std::string("80\0" "1", 4), std::nullopt},
        // Unsigned: Range and Content-Length values.
        DecimalCase{"UnsignedPlain", "1024", 1024, kUnsigned}, DecimalCase{"UnsignedMax", "9223372036854775807", kMax, kUnsigned},
        DecimalCase{"UnsignedPlus", "+1", std::nullopt, kUnsigned}, DecimalCase{"UnsignedMinus", "-1", std::nullopt, kUnsigned},
        DecimalCase{"UnsignedMinusZero", "-0", std::nullopt, kUnsigned},
        DecimalCase{"UnsignedOneAboveMax", "9223372036854775808", std::nullopt, kUnsigned},
        DecimalCase{"UnsignedEmpty", "", std::nullopt, kUnsigned},
        // Saturating: a part's declared size, compared against limits only.
        DecimalCase{"SaturatesHigh", "9223372036854775808", kMax, kSignedSaturating},
        DecimalCase{"SaturatesFarHigh", "+99999999999999999999999", kMax, kSignedSaturating},
        DecimalCase{"SaturatesLow", "-9223372036854775809", kMin, kSignedSaturating},
        DecimalCase{"SaturatingMinExact", "-9223372036854775808", kMin, kSignedSaturating},
        DecimalCase{"SaturatingInRange", "-12", -12, kSignedSaturating},
        DecimalCase{"SaturatingStillRejectsLetters", "99999999999999999999x", std::nullopt, kSignedSaturating},
        DecimalCase{"SaturatingEmpty", "-", std::nullopt, kSignedSaturating}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mossgate::base
