#include "browse/listing_sort.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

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

// Every pair of these names compares as their keys do.
TEST(CompareLowerCaseTest, AgreesWithTheKeys) {
  std::vector<std::string> names = {"", "a", "A", "ab", "aB", "B", "Z1", "z", "_", "[", "`", "{", "~", "\x7f",
                                    "é", "É", "ä", "Äpfel", "äb", "照片", "文件", "ΣΑΒ", "σαβ", "\u0130", "i",
                                    "\xff", "\xEF\xBF\xBD", "\xEF\xBF\xBC", "\xEF\xBF\xBE", "a\xff", "a\xEF\xBF\xBD",
                                    "\xE7\x85", "\xC0\xAF", "\xED\xA0\x80", std::string("a\0b", 3), "a\x01",
                                    "File 000123 é文件.txt", "file_000123_data.bin", "FILE 000123 É文件.TXT"};
  // Long ASCII names, compared eight bytes at a time: a difference (of
  // case, or across the edges of A-Z and a-z) in every byte of the first
  // and second word, and in the tail past them.
  const std::string base = "entry-01234-ABCDEFG";
  for (std::size_t at = 0; at < base.size(); at += (at < 17 ? 1 : 2)) {
    for (const char c : std::string_view("@AZ[`az{0")) {
      std::string name = base;
      name[at] = c;
      names.push_back(name);
    }
  }
  names.push_back(base.substr(0, 8));
  names.push_back(base.substr(0, 16));
  names.push_back("ENTRY-01234-abcdefg");
  names.push_back("entry-01234-abcdefgÃ©");
  names.push_back("entry-01Ã");
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      ASSERT_EQ(sign(compareLowerCase(a, b)), sign(lowerCaseKey(a).compare(lowerCaseKey(b)))) << a << " | " << b;
    }
  }
}

struct Entry {
  std::string name;
  bool isDir = false;
};
Entry file(std::string name) { return {std::move(name), false}; }
Entry dir(std::string name) { return {std::move(name), true}; }

std::vector<std::string> sortedNames(const std::vector<Entry>& entries) {
  ListingRows rows;
  for (const Entry& e : entries) {
    ListingRow row;
    row.nameAt = rows.keepName(e.name);
    row.nameLength = static_cast<std::uint16_t>(e.name.size());
    row.isDir = e.isDir;
    row.size = static_cast<std::int64_t>(e.name.size());
    rows.rows().push_back(row);
  }
  sortListing(rows);
  std::vector<std::string> out;
  for (const ListingRow& r : rows.rows()) {
    // Each record keeps its own fields.
    EXPECT_EQ(r.size, static_cast<std::int64_t>(r.nameLength));
    out.push_back((r.isDir ? "/" : "") + std::string(rows.name(r)));
  }
  return out;
}

struct SortCase {
  std::string name;
  std::vector<Entry> rows;
  std::vector<std::string> want;  // directories shown with a leading "/"
};

class SortListingTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortListingTest, Orders) {
  // Every starting order gives the same result when no two keys tie.
  std::vector<Entry> rows = GetParam().rows;
  const auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  std::sort(rows.begin(), rows.end(), byName);
  do {
    ASSERT_EQ(sortedNames(rows), GetParam().want);
  } while (std::next_permutation(rows.begin(), rows.end(), byName));
}

INSTANTIATE_TEST_SUITE_P(
    All, SortListingTest,
    ::testing::Values(
        SortCase{"DirsThenFilesCaseless", {file("b"), file("A"), file("C"), dir("z")}, {"/z", "A", "b", "C"}},
        SortCase{"DirectoriesCaseless", {dir("Beta"), dir("alpha"), dir("Gamma")}, {"/alpha", "/Beta", "/Gamma"}},
        SortCase{"NonAsciiLowered", {file("Äpfel"), file("zebra"), file("äb")}, {"zebra", "äb", "Äpfel"}},
        SortCase{"BytewiseUtf8Order", {file("照片"), file("é"), file("z"), file("Z1")}, {"z", "Z1", "é", "照片"}},
        SortCase{"InvalidUtf8AsReplacement", {file("\xff"), file("\xEF\xBF\xBE"), file("\xEF\xBF\xBC")},
                 // U+FFFC < U+FFFD (the invalid byte) < U+FFFE
                 {"\xEF\xBF\xBC", "\xff", "\xEF\xBF\xBE"}},
        SortCase{"PrefixFirst", {file("ab"), file("A")}, {"A", "ab"}}),
    [](const auto& p) { return p.param.name; });

// Listings on both sides of kKeyedSortRows (the keys made once, and names
// lowered as they are compared) come out in the one order compareLowerCase
// gives: every name's key differs, so that order is the only one. The
// names share long starts, differ in every byte of the first two words and
// past them, in case only, and in characters beyond ASCII.
TEST(SortListingTest, LargeListingsOnBothSidesOfTheKeyedSort) {
  for (const std::size_t count : {std::size_t{200}, kKeyedSortRows, kKeyedSortRows + 1, 3 * kKeyedSortRows}) {
    ListingRows rows;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string((i * 7919) % count);
      std::string name;
      switch (i % 6) {
        case 0: name = "entry-" + n + ".txt"; break;
        case 1: name = "Entry-" + n + ".TXT-long-tail-past-two-words"; break;
        case 2: name = "File " + n + " É文件.txt"; break;
        case 3: name = "\xff" + n; break;
        case 4: name = "z" + n; break;
        default: name = "ENTRY-" + n + "-B"; break;
      }
      ListingRow row;
      row.nameAt = rows.keepName(name);
      row.nameLength = static_cast<std::uint16_t>(name.size());
      row.isDir = i % 5 == 0;
      row.size = static_cast<std::int64_t>(i);
      rows.rows().push_back(row);
    }
    sortListing(rows);
    ASSERT_EQ(rows.rows().size(), count);
    for (std::size_t i = 1; i < count; ++i) {
      const ListingRow& a = rows.rows()[i - 1];
      const ListingRow& b = rows.rows()[i];
      ASSERT_TRUE(a.isDir >= b.isDir) << count << ": row " << i;
      if (a.isDir == b.isDir) {
        ASSERT_LT(compareLowerCase(rows.name(a), rows.name(b)), 0)
            << count << ": " << rows.name(a) << " | " << rows.name(b);
      }
    }
  }
}

TEST(SortListingTest, EmptyAndSingle) {
  EXPECT_TRUE(sortedNames({}).empty());
  EXPECT_EQ(sortedNames({dir("x")}), std::vector<std::string>{"/x"});
}

}  // namespace
}  // namespace mossgate::browse
