#include "base/path.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

struct CleanCase {
  std::string in, want;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << '"' << c.in << "\" -> \"" << c.want << '"'; }

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(cleanPath(GetParam().in), GetParam().want) << GetParam().in; }

INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTest,
    ::testing::Values(CleanCase{"", "."}, CleanCase{"abc", "abc"}, CleanCase{"abc/def", "abc/def"},
                      CleanCase{"a/b/c", "a/b/c"}, CleanCase{".", "."}, CleanCase{"..", ".."},
                      CleanCase{"../..", "../.."}, CleanCase{"../../abc", "../../abc"}, CleanCase{"/abc", "/abc"},
                      CleanCase{"/", "/"}, CleanCase{"abc/", "abc"}, CleanCase{"abc/def/", "abc/def"},
                      CleanCase{"a/b/c/", "a/b/c"}, CleanCase{"./", "."}, CleanCase{"../", ".."},
                      CleanCase{"../../", "../.."}, CleanCase{"/abc/", "/abc"}, CleanCase{"abc//def//ghi", "abc/def/ghi"},
                      CleanCase{"//abc", "/abc"}, CleanCase{"///abc", "/abc"}, CleanCase{"//abc//", "/abc"},
                      CleanCase{"abc//", "abc"}, CleanCase{"abc/./def", "abc/def"}, CleanCase{"/./abc/def", "/abc/def"},
                      CleanCase{"abc/.", "abc"}, CleanCase{"abc/def/ghi/../jkl", "abc/def/jkl"},
                      CleanCase{"abc/def/../ghi/../jkl", "abc/jkl"}, CleanCase{"abc/def/..", "abc"},
                      CleanCase{"abc/def/../..", "."}, CleanCase{"/abc/def/../..", "/"},
                      CleanCase{"abc/def/../../..", ".."}, CleanCase{"/abc/def/../../..", "/"},
                      CleanCase{"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, CleanCase{"/../abc", "/abc"},
                      CleanCase{"/..", "/"}, CleanCase{"abc/./../def", "def"}, CleanCase{"abc//./../def", "def"},
                      CleanCase{"abc/../../././../def", "../../def"}, CleanCase{"/a/./b//c/../d/", "/a/b/d"},
                      CleanCase{"/...", "/..."}, CleanCase{"/a/.../b", "/a/.../b"}, CleanCase{"/.hidden/..x", "/.hidden/..x"},
                      CleanCase{std::string("/a\0b/../c", 9), "/c"}, CleanCase{std::string("/a\0b", 4), std::string("/a\0b", 4)}));

struct JoinCase {
  std::string a, b, want;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << '"' << c.a << "\" + \"" << c.b << "\" -> \"" << c.want << '"'; }

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, JoinsAndCleans) { EXPECT_EQ(joinPath(GetParam().a, GetParam().b), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, JoinPathTest,
                         ::testing::Values(JoinCase{"/srv", "/", "/srv"}, JoinCase{"/srv", "/a/b", "/srv/a/b"},
                                           JoinCase{"/srv/", "a", "/srv/a"}, JoinCase{"/srv", "../etc", "/etc"},
                                           JoinCase{"/srv", "/../etc", "/etc"}, JoinCase{"/", "/x", "/x"},
                                           JoinCase{"", "x", "/x"}, JoinCase{"/srv", "", "/srv"},
                                           JoinCase{"/srv/d", "./a/../b/", "/srv/d/b"}));

}  // namespace
}  // namespace mossgate::base
