#include "browse/entity_tag.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

struct stat entityTagBaseStat() {
  struct stat st {};
  st.st_dev = 0x803;
  st.st_ino = 123456;
  st.st_size = 12000;
  st.st_mtim = {1709618828, 500000000};
  st.st_ctim = {1709618828, 700000000};
  st.st_mode = S_IFREG | 0644;
  return st;
}

// One field of the file's identity changed at a time: each gives another tag.
struct TagChangeCase {
  std::string name;
  std::function<void(struct stat&)> change;
};
class EntityTagChangeTest : public ::testing::TestWithParam<TagChangeCase> {};

TEST_P(EntityTagChangeTest, GivesAnotherTag) {
  const struct stat base = entityTagBaseStat();
  struct stat changed = base;
  GetParam().change(changed);
  EXPECT_NE(entityTag(base), entityTag(changed));
}

INSTANTIATE_TEST_SUITE_P(
    All, EntityTagChangeTest,
    ::testing::Values(TagChangeCase{"Device", [](struct stat& s) { s.st_dev = 0x804; }},
                      TagChangeCase{"Inode", [](struct stat& s) { s.st_ino += 1; }},
                      TagChangeCase{"Size", [](struct stat& s) { s.st_size += 1; }},
                      // The same second, another version: a rewrite, or cp -p over the old inode.
                      TagChangeCase{"ModifiedWithinTheSecond", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
                      TagChangeCase{"ModifiedAnotherSecond", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
                      TagChangeCase{"StatusChanged", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }}),
    [](const auto& p) { return p.param.name; });

TEST(EntityTag, IsOneStrongTagAndStable) {
  const struct stat st = entityTagBaseStat();
  const std::string tag = entityTag(st);
  EXPECT_EQ(entityTagLength(tag), tag.size()) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag, entityTag(entityTagBaseStat()));
  // Access time and permission bits are no part of the version.
  struct stat touched = st;
  touched.st_atim = {1, 2};
  touched.st_mode = S_IFREG | 0600;
  EXPECT_EQ(tag, entityTag(touched));
}

struct TagCompareCase {
  std::string name, a, b;
  bool strong, weak;
};
class EntityTagCompareTest : public ::testing::TestWithParam<TagCompareCase> {};

// The comparison table of RFC 9110 section 8.8.3.2, both ways round.
TEST_P(EntityTagCompareTest, Compares) {
  const auto& c = GetParam();
  EXPECT_EQ(strongMatch(c.a, c.b), c.strong);
  EXPECT_EQ(strongMatch(c.b, c.a), c.strong);
  EXPECT_EQ(weakMatch(c.a, c.b), c.weak);
  EXPECT_EQ(weakMatch(c.b, c.a), c.weak);
}

INSTANTIATE_TEST_SUITE_P(All, EntityTagCompareTest,
                         ::testing::Values(TagCompareCase{"BothWeak", "W/\"1\"", "W/\"1\"", false, true},
                                           TagCompareCase{"WeakDiffer", "W/\"1\"", "W/\"2\"", false, false},
                                           TagCompareCase{"OneWeak", "W/\"1\"", "\"1\"", false, true},
                                           TagCompareCase{"BothStrong", "\"1\"", "\"1\"", true, true},
                                           TagCompareCase{"StrongDiffer", "\"1\"", "\"2\"", false, false}),
                         [](const auto& p) { return p.param.name; });

struct TagLengthCase {
  std::string name, text;
  std::size_t want;
};
class EntityTagLengthTest : public ::testing::TestWithParam<TagLengthCase> {};

TEST_P(EntityTagLengthTest, Measures) { EXPECT_EQ(entityTagLength(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(All, EntityTagLengthTest,
                         ::testing::Values(TagLengthCase{"Strong", "\"abc\", \"d\"", 5},
                                           TagLengthCase{"Weak", "W/\"abc\"", 7},
                                           TagLengthCase{"Empty", "\"\"", 2},
                                           TagLengthCase{"Unclosed", "\"abc", 0},
                                           TagLengthCase{"Unquoted", "abc", 0},
                                           TagLengthCase{"LowerCaseWeak", "w/\"abc\"", 0},
                                           TagLengthCase{"BlankInside", "\"a b\"", 0}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::browse
