#include "base/http_date.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

constexpr std::int64_t kNow = 1797292800;  // Tue, 15 Dec 2026 00:00:00 GMT

struct FormatCase {
  std::string name;
  std::int64_t seconds;
  std::string want;
};
class FormatHttpDateTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatHttpDateTest, WritesImfFixdate) {
  EXPECT_EQ(formatHttpDate(GetParam().seconds), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, FormatHttpDateTest,
                         ::testing::Values(FormatCase{"Epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           FormatCase{"Example", 1709618828, "Tue, 05 Mar 2024 06:07:08 GMT"},
                                           FormatCase{"Rfc9110Example", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           FormatCase{"CenturyLeapDay", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           FormatCase{"LastSecondOf2026", 1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
                                           FormatCase{"LeapDay", 1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
                                           FormatCase{"BeforeEpoch", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
                                           FormatCase{"Past32Bits", 4294967296LL, "Sun, 07 Feb 2106 06:28:16 GMT"},
                                           FormatCase{"LastFourDigitYear", 253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
                                           FormatCase{"FiveDigitYear", 253402300800LL, "Sat, 01 Jan 10000 00:00:00 GMT"}),
                         [](const auto& p) { return p.param.name; });

struct ParseCase {
  std::string name, text;
  std::optional<std::int64_t> want;
};
class ParseHttpDateTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpDateTest, Parses) { EXPECT_EQ(parseHttpDate(GetParam().text, kNow), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, ParseHttpDateTest,
    ::testing::Values(
        ParseCase{"ImfFixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        ParseCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        ParseCase{"AsctimeSpacePaddedDay", "Sun Nov  6 08:49:37 1994", 784111777},
        ParseCase{"AsctimeTwoDigitDay", "Tue Mar 05 06:07:08 2024", 1709618828},
        ParseCase{"WeekdayNotChecked", "Mon, 05 Mar 2024 06:07:08 GMT", 1709618828},
        ParseCase{"LeapDay", "Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        ParseCase{"Epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
        ParseCase{"Rfc850NearFuture", "Wednesday, 06-Nov-30 08:49:37 GMT", 1920185377},
        ParseCase{"Rfc850FiftyYearsAhead", "Friday, 06-Nov-76 08:49:37 GMT", 3371878177LL},
        ParseCase{"Rfc850MoreThanFiftyYearsAhead", "Sunday, 06-Nov-77 08:49:37 GMT", 247654177},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"Garbage", "yesterday", std::nullopt},
        ParseCase{"NotALeapYear", "Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        ParseCase{"DayThirtyTwo", "Thu, 32 Jan 2024 00:00:00 GMT", std::nullopt},
        ParseCase{"HourTwentyFour", "Thu, 01 Jan 2024 24:00:00 GMT", std::nullopt},
        ParseCase{"SecondSixty", "Thu, 01 Jan 2024 23:59:60 GMT", std::nullopt},
        ParseCase{"LowerCaseZone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        ParseCase{"OtherZone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        ParseCase{"LowerCaseMonth", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"UnknownDayName", "Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"OneDigitDayInFixdate", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"TrailingText", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
        ParseCase{"LeadingBlank", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"ShortDayInRfc850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        ParseCase{"TwoDigitYearInFixdate", "Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        ParseCase{"EntityTag", "\"abc\"", std::nullopt}),
    [](const auto& p) { return p.param.name; });

TEST(HttpDateRoundTrip, FormatThenParseGivesTheSameSecond) {
  for (std::int64_t t = -86400LL * 400; t < 86400LL * 365 * 200; t += 86400LL * 17 + 3671)
    ASSERT_EQ(parseHttpDate(formatHttpDate(t), kNow), t) << formatHttpDate(t);
}

TEST(HttpDateParse, EveryTruncationIsRefused) {
  for (const std::string full :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    for (std::size_t cut = 0; cut < full.size(); ++cut)
      EXPECT_EQ(parseHttpDate(full.substr(0, cut), kNow), std::nullopt) << full.substr(0, cut);
  }
}

// The digit-by-digit writer against strftime, across four-digit years and
// the years on either side that it hands to strftime.
TEST(FormatLocalMinute, MatchesStrftime) {
  const auto viaStrftime = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
  };
  for (std::time_t t = -31'000'000'000; t < 260'000'000'000; t += 7'777'777 * 13 + 61)
    ASSERT_EQ(formatLocalMinute(t), viaStrftime(t)) << t;
  for (const std::time_t t : {std::time_t{0}, std::time_t{1709618828}, std::time_t{-30'610'224'000},
                              std::time_t{-30'610'224'001}, std::time_t{253'402'300'799}, std::time_t{253'402'300'800}})
    EXPECT_EQ(formatLocalMinute(t), viaStrftime(t)) << t;
}

}  // namespace
}  // namespace mossgate::base
