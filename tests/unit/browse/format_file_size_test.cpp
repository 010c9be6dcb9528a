#include "browse/format_file_size.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

struct SizeCase {
  std::string name;
  std::int64_t size;
  std::string want;
};

class FormatFileSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatFileSizeTest, Formats) { EXPECT_EQ(formatFileSize(GetParam().size), GetParam().want); }

constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;

INSTANTIATE_TEST_SUITE_P(
    All, FormatFileSizeTest,
    ::testing::Values(SizeCase{"Zero", 0, "0 B"},
                      SizeCase{"JustUnderKiB", 1023, "1023 B"},
                      SizeCase{"OneKiB", 1024, "1.0 KB"},
                      SizeCase{"QuarterTieRoundsToEvenDown", 1280, "1.2 KB"},
                      SizeCase{"Half", 1536, "1.5 KB"},
                      SizeCase{"ThreeQuarterTieRoundsToEvenUp", 1792, "1.8 KB"},
                      SizeCase{"JustUnderMiBRoundsUp", kMiB - 1, "1024.0 KB"},
                      SizeCase{"OneMiB", kMiB, "1.0 MB"},
                      SizeCase{"MiBQuarterTie", kMiB + kMiB / 4, "1.2 MB"},
                      SizeCase{"JustUnderGiB", kGiB - 1, "1024.0 MB"},
                      SizeCase{"OneGiB", kGiB, "1.0 GB"},
                      SizeCase{"GiBThreeQuarterTie", kGiB + 3 * kGiB / 4, "1.8 GB"},
                      SizeCase{"FiveTiBStaysInGB", 5 * kTiB, "5120.0 GB"},
                      SizeCase{"LargestSize", INT64_MAX, "8589934592.0 GB"},
                      SizeCase{"NotATieAboveQuarter", 1281, "1.3 KB"},
                      SizeCase{"NegativeIsBytes", -1, "-1 B"}),
    [](const auto& p) { return p.param.name; });

// The integer rounding against printf's, which rounds the exact double
// quotient half to even: around every tie and threshold, and sizes beyond
// 2^53 that a double cannot hold exactly.
TEST(FormatFileSizeTest, MatchesPrintfRounding) {
  const auto viaPrintf = [](std::int64_t size) {
    char text[64];
    const double shown = size < kMiB ? static_cast<double>(size) * (1.0 / 1024)
                         : size < kGiB ? static_cast<double>(size) * (1.0 / (1024.0 * 1024))
                                       : static_cast<double>(size) * (1.0 / (1024.0 * 1024 * 1024));
    const char* unit = size < kMiB ? "KB" : size < kGiB ? "MB" : "GB";
    return std::string(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "%.1f %s", shown, unit)));
  };
  std::vector<std::int64_t> sizes;
  for (const std::int64_t unit : {kKiB, kMiB, kGiB}) {
    for (std::int64_t tenth = 10; tenth < 10300; tenth += 7) {
      const std::int64_t at = unit * tenth / 10;
      for (std::int64_t d = -3; d <= 3; ++d) sizes.push_back(at + unit / 20 + d);  // the half-tenth points
      sizes.push_back(at);
    }
  }
  for (std::int64_t s = (std::int64_t{1} << 53) - 5; s < (std::int64_t{1} << 53) + 5; ++s) sizes.push_back(s);
  for (std::int64_t s = INT64_MAX; s > INT64_MAX - 5000; s -= 997) sizes.push_back(s);
  for (const std::int64_t s : sizes) {
    if (s < kKiB) continue;
    ASSERT_EQ(formatFileSize(s), viaPrintf(s)) << s;
  }
}

}  // namespace
}  // namespace mossgate::browse
