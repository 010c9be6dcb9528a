#include "browse/listing_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mossgate::browse {
namespace {

using pages::FileInfo;

struct KeyCase {
  std::string name;
  std::string input;
  std::string want;
};

class LowerCaseKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(LowerCaseKeyTest, Lowers) { EXPECT_EQ(lowerCaseKey(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, LowerCaseKeyTest,
    ::testing::Values(KeyCase{"Ascii", "ReadMe.TXT", "readme.txt"},
                      KeyCase{"Latin1", "ÄÖÜ", "äöü"},
                      KeyCase{"Greek", "ΣΑΒ", "σαβ"},
                      KeyCase{"Cyrillic", "ЖУК", "жук"},
                      KeyCase{"FullWidth", "ＡＢ", "ａｂ"},
                      KeyCase{"ChineseUnchanged", "照片", "照片"},
                      KeyCase{"DottedCapitalIIsSimpleMapping", "\u0130", "i"},
                      KeyCase{"InvalidByteIsReplacement", "a\xff" "B", "a\xEF\xBF\xBD" "b"},
                      KeyCase{"TruncatedSequenceEachByteReplaced", "\xE7\x85", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      KeyCase{"SurrogateEncodingReplaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      KeyCase{"OverlongReplaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      KeyCase{"NulKept", std::string("a\0B", 3), std::string("a\0b", 3)}),
    [](const auto& p) { return p.param.name; });

FileInfo file(std::string name) { return FileInfo{name, "/" + name, "1 B", "", false, false}; }
FileInfo dir(std::string name) { return FileInfo{name, "/" + name + "/", "-", "", true, false}; }
FileInfo parent() { return FileInfo{"返回上级目录", "/", "-", "", true, true}; }

std::vector<std::string> names(const std::vector<FileInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

struct SortCase {
  std::string name;
  std::vector<FileInfo> rows;
  std::vector<std::string> want;
};

class SortListingTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortListingTest, Orders) {
  // Every starting order gives the same result when no two keys tie.
  std::vector<FileInfo> rows = GetParam().rows;
  std::sort(rows.begin(), rows.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  do {
    std::vector<FileInfo> sorted = rows;
    sortListing(sorted);
    ASSERT_EQ(names(sorted), GetParam().want);
  } while (std::next_permutation(rows.begin(), rows.end(),
                                 [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; }));
}

INSTANTIATE_TEST_SUITE_P(
    All, SortListingTest,
    ::testing::Values(
        SortCase{"ParentDirsThenFilesCaseless", {file("b"), file("A"), file("C"), dir("z"), parent()},
                 {"返回上级目录", "z", "A", "b", "C"}},
        SortCase{"DirectoriesCaseless", {dir("Beta"), dir("alpha"), dir("Gamma")}, {"alpha", "Beta", "Gamma"}},
        SortCase{"NonAsciiLowered", {file("Äpfel"), file("zebra"), file("äb")}, {"zebra", "äb", "Äpfel"}},
        SortCase{"BytewiseUtf8Order", {file("照片"), file("é"), file("z"), file("Z1")}, {"z", "Z1", "é", "照片"}},
        SortCase{"InvalidUtf8AsReplacement", {file("\xff"), file("\xEF\xBF\xBE"), file("\xEF\xBF\xBC")},
                 // U+FFFC < U+FFFD (the invalid byte) < U+FFFE
                 {"\xEF\xBF\xBC", "\xff", "\xEF\xBF\xBE"}},
        SortCase{"PrefixFirst", {file("ab"), file("A")}, {"A", "ab"}}),
    [](const auto& p) { return p.param.name; });

TEST(SortListingTest, KeepsRowFieldsTogether) {
  std::vector<FileInfo> rows = {file("b"), dir("a"), parent()};
  sortListing(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].IsParent);
  EXPECT_EQ(rows[1].Path, "/a/");
  EXPECT_EQ(rows[2].Path, "/b");
  EXPECT_EQ(rows[2].Size, "1 B");
}

TEST(SortListingTest, EmptyAndSingle) {
  std::vector<FileInfo> none;
  sortListing(none);
  EXPECT_TRUE(none.empty());
  std::vector<FileInfo> one = {parent()};
  sortListing(one);
  EXPECT_EQ(names(one), std::vector<std::string>{"返回上级目录"});
}

}  // namespace
}  // namespace mossgate::browse
