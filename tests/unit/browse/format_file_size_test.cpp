#include "browse/format_file_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mossgate::browse {
namespace {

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

}  // namespace
}  // namespace mossgate::browse
