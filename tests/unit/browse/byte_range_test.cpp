#include "browse/byte_range.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

struct RangeCase {
  std::string name, header;
  std::int64_t size;
  std::vector<ByteRange> want;
};
class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, Parses) {
  const auto& c = GetParam();
  const auto got = parseRange(c.header, c.size);
  ASSERT_TRUE(std::holds_alternative<std::vector<ByteRange>>(got))
      << "error: " << std::get<RangeError>(got).message;
  EXPECT_EQ(std::get<std::vector<ByteRange>>(got), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, ParseRangeTest,
    ::testing::Values(
        RangeCase{"NoHeader", "", 100, {}},
        RangeCase{"FirstByte", "bytes=0-0", 100, {{0, 1}}},
        RangeCase{"FirstTen", "bytes=0-9", 100, {{0, 10}}},
        RangeCase{"LastByte", "bytes=99-99", 100, {{99, 1}}},
        RangeCase{"OpenEnded", "bytes=90-", 100, {{90, 10}}},
        RangeCase{"LastCutToSize", "bytes=50-1000", 100, {{50, 50}}},
        RangeCase{"Suffix", "bytes=-10", 100, {{90, 10}}},
        RangeCase{"SuffixLongerThanFile", "bytes=-500", 100, {{0, 100}}},
        RangeCase{"SuffixWholeFile", "bytes=-100", 100, {{0, 100}}},
        RangeCase{"TwoInOrderAsked", "bytes=50-59,0-9", 100, {{50, 10}, {0, 10}}},
        RangeCase{"OverlappingNotMerged", "bytes=0-4,2-6", 100, {{0, 5}, {2, 5}}},
        RangeCase{"SumBeyondSizeSendsWhole", "bytes=0-10,5-15", 12, {}},
        RangeCase{"SumEqualToSizeKept", "bytes=0-5,6-11", 12, {{0, 6}, {6, 6}}},
        RangeCase{"BlanksAroundSpecs", "bytes= 0-1 ,\t3-4\t", 10, {{0, 2}, {3, 2}}},
        RangeCase{"EmptySpecsSkipped", "bytes=,,0-1,,", 10, {{0, 2}}},
        RangeCase{"OnlyEmptySpecsSendsWhole", "bytes=", 10, {}},
        RangeCase{"OnlyBlankSpecsSendsWhole", "bytes= , ", 10, {}},
        RangeCase{"NonOverlappingSpecDropped", "bytes=200-300,0-0", 100, {{0, 1}}},
        RangeCase{"ZeroSuffixDroppedBesideOthers", "bytes=-0,1-1", 100, {{1, 1}}},
        RangeCase{"HugeLastCut", "bytes=0-9223372036854775807", 10, {{0, 10}}},
        RangeCase{"NearEndOfLargeFile", "bytes=2147483000-2147483647", 2147483648LL, {{2147483000LL, 648}}}),
    [](const auto& p) { return p.param.name; });

struct RangeErrorCase {
  std::string name, header;
  std::int64_t size;
  RangeError want;
};
class ParseRangeErrorTest : public ::testing::TestWithParam<RangeErrorCase> {};

TEST_P(ParseRangeErrorTest, Refuses) {
  const auto& c = GetParam();
  const auto got = parseRange(c.header, c.size);
  ASSERT_TRUE(std::holds_alternative<RangeError>(got));
  EXPECT_EQ(std::get<RangeError>(got), c.want);
}

const RangeError kInvalid{"invalid range", false};
const RangeError kNoOverlapError{"invalid range: failed to overlap", true};

INSTANTIATE_TEST_SUITE_P(
    All, ParseRangeErrorTest,
    ::testing::Values(
        RangeErrorCase{"Garbage", "garbage", 100, kInvalid},
        RangeErrorCase{"OtherUnit", "items=0-1", 100, kInvalid},
        RangeErrorCase{"UnitCaseCounts", "Bytes=0-1", 100, kInvalid},
        RangeErrorCase{"BlankBeforeEquals", "bytes =0-1", 100, kInvalid},
        RangeErrorCase{"NoDash", "bytes=5", 100, kInvalid},
        RangeErrorCase{"LastBeforeFirst", "bytes=5-4", 100, kInvalid},
        RangeErrorCase{"LastNotANumber", "bytes=0-x", 100, kInvalid},
        RangeErrorCase{"FirstNotANumber", "bytes=a-5", 100, kInvalid},
        RangeErrorCase{"SignedFirst", "bytes=+1-5", 100, kInvalid},
        RangeErrorCase{"NegativeSuffix", "bytes=--5", 100, kInvalid},
        RangeErrorCase{"BareDash", "bytes=-", 100, kInvalid},
        RangeErrorCase{"FirstOverflows", "bytes=99999999999999999999-", 100, kInvalid},
        RangeErrorCase{"BlankInsideSpec", "bytes=0 -5", 100, kInvalid},
        RangeErrorCase{"BadSpecAfterGoodOne", "bytes=0-1,x", 100, kInvalid},
        RangeErrorCase{"StartAtSize", "bytes=100-", 100, kNoOverlapError},
        RangeErrorCase{"StartBeyondSize", "bytes=150-200", 100, kNoOverlapError},
        RangeErrorCase{"EmptyFileFirstByte", "bytes=0-0", 0, kNoOverlapError},
        RangeErrorCase{"EmptyFileSuffix", "bytes=-5", 0, kNoOverlapError},
        RangeErrorCase{"ZeroSuffix", "bytes=-0", 100, kNoOverlapError},
        RangeErrorCase{"AllDropped", "bytes=100-,200-300", 100, kNoOverlapError}),
    [](const auto& p) { return p.param.name; });

// Whatever a client sends, a range that comes back lies inside the file, is
// not empty, and all of them together never exceed the file.
TEST(ParseRangeProperty, EveryPrefixYieldsRangesInsideTheFile) {
  const std::string headers[] = {"bytes=0-9,20-29,-5,90-", "bytes= 1-2 , -0 ,3-,50-60",
                                 "bytes=99999999999999999999-1,0-0"};
  for (const std::int64_t size : {0, 1, 10, 100}) {
    for (const auto& full : headers) {
      for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        const auto got = parseRange(full.substr(0, cut), size);
        if (const auto* ranges = std::get_if<std::vector<ByteRange>>(&got)) {
          std::int64_t total = 0;
          for (const auto& r : *ranges) {
            EXPECT_GE(r.start, 0) << full.substr(0, cut);
            EXPECT_GT(r.length, 0) << full.substr(0, cut);
            EXPECT_LE(r.start + r.length, size) << full.substr(0, cut);
            total += r.length;
          }
          EXPECT_LE(total, size) << full.substr(0, cut);
        }
      }
    }
  }
}

TEST(ContentRange, NamesFirstLastAndSize) {
  EXPECT_EQ(contentRange({0, 1}, 100), "bytes 0-0/100");
  EXPECT_EQ(contentRange({0, 100}, 100), "bytes 0-99/100");
  EXPECT_EQ(contentRange({2147483000LL, 648}, 2147483648LL), "bytes 2147483000-2147483647/2147483648");
}

}  // namespace
}  // namespace mossgate::browse
