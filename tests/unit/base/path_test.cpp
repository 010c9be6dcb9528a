#include "base/path.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/request_paths.h"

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

// Every text of up to maxLength bytes of alphabet.
std::vector<std::string> everyText(std::string_view alphabet, std::size_t maxLength) {
  std::vector<std::string> out{""};
  for (std::size_t from = 0; from < out.size(); ++from) {
    if (out[from].size() == maxLength) continue;
    for (const char c : alphabet) out.push_back(out[from] + c);
  }
  return out;
}

// The scan and the short ways it opens agree with cleaning, over every text
// of slashes, dots and a letter up to a length that reaches each element
// kind ("", ".", "..", "...", names) in every position.
TEST(CleanRootedPath, ScanAndShortWaysAgreeWithCleaning) {
  const std::vector<std::string> texts = everyText("/.a", 7);
  int clean = 0;
  for (const std::string& s : texts) {
    const bool want = !s.empty() && s.front() == '/' && cleanPath(s) == s;
    EXPECT_EQ(isCleanRootedPath(s), want) << s;
    clean += want ? 1 : 0;
    // As redirectPath has always worded it: rooted, cleaned, a trailing "/" kept.
    const std::string rooted = s.empty() || s.front() != '/' ? "/" + s : s;
    std::string redirect = cleanPath(rooted);
    if (rooted.back() == '/' && redirect != "/") redirect += '/';
    EXPECT_EQ(redirectPath(s), redirect) << s;
  }
  EXPECT_GT(clean, 10);
  const std::vector<std::string> parts = everyText("/.a", 4);
  for (const std::string& a : parts) {
    for (const std::string& b : parts) {
      const std::string want = cleanPath(a + "/" + b);
      EXPECT_EQ(joinPath(a, b), want) << a << " + " << b;
      std::pmr::string into;
      joinPath(a, b, into);
      EXPECT_EQ(std::string_view(into), want) << a << " + " << b;
    }
  }
}

}  // namespace
}  // namespace mossgate::base
