#include "base/request_paths.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct PathsCase {
  std::string_view name;
  std::string urlPath;
  std::string_view baseDir;
  RequestPaths want;
};

class ResolveRequestPathsTest : public ::testing::TestWithParam<PathsCase> {};

TEST_P(ResolveRequestPathsTest, WorksOutThreePaths) {
  const auto& c = GetParam();
  const RequestPaths got = resolveRequestPaths(c.urlPath, c.baseDir);
  EXPECT_EQ(got.requestPath, c.want.requestPath);
  EXPECT_EQ(got.cleanPath, c.want.cleanPath);
  EXPECT_EQ(got.targetPath, c.want.targetPath);
  EXPECT_TRUE(isInsideBase(got.targetPath, c.baseDir)) << "a clean baseDir always contains its targets";
  // Given the clean form the connection worked out, the same three paths.
  EXPECT_EQ(resolveRequestPaths(c.urlPath, c.baseDir, redirectPath(c.urlPath)), got);
}

INSTANTIATE_TEST_SUITE_P(
    All, ResolveRequestPathsTest,
    ::testing::Values(
        PathsCase{"Root", "/", "/srv", {"/", "/", "/srv"}},
        PathsCase{"EmptyGetsSlash", "", "/srv", {"/", "/", "/srv"}},
        PathsCase{"MissingSlashPutInFront", "a/b", "/srv", {"/a/b", "/a/b", "/srv/a/b"}},
        PathsCase{"File", "/docs/a.txt", "/srv", {"/docs/a.txt", "/docs/a.txt", "/srv/docs/a.txt"}},
        PathsCase{"TrailingSlashKeptInRequestPath", "/docs/", "/srv", {"/docs/", "/docs", "/srv/docs"}},
        PathsCase{"DotsAndDoubledSlashes", "/a/./b//c/../d", "/srv", {"/a/./b//c/../d", "/a/b/d", "/srv/a/b/d"}},
        PathsCase{"CannotClimbAboveRoot", "/../../etc/passwd", "/srv", {"/../../etc/passwd", "/etc/passwd",
                                                                         "/srv/etc/passwd"}},
        PathsCase{"DotDotWithoutLeadingSlash", "..", "/srv", {"/..", "/", "/srv"}},
        PathsCase{"EncodedSlashesAlreadyDecoded", "/a%2Fb", "/srv", {"/a%2Fb", "/a%2Fb", "/srv/a%2Fb"}},
        PathsCase{"ServedRoot", "/x/../y", "/", {"/x/../y", "/y", "/y"}},
        PathsCase{"ServedRootItself", "/", "/", {"/", "/", "/"}},
        PathsCase{"Unicode", "/目录/文件.txt", "/srv", {"/目录/文件.txt", "/目录/文件.txt", "/srv/目录/文件.txt"}},
        PathsCase{"NulKeptWhole", std::string("/a\0b", 4), "/srv",
                  {std::string("/a\0b", 4), std::string("/a\0b", 4), std::string("/srv/a\0b", 8)}}),
    [](const auto& p) { return std::string(p.param.name); });

struct ContainmentCase {
  std::string_view name, target, baseDir;
  bool inside;
};

class IsInsideBaseTest : public ::testing::TestWithParam<ContainmentCase> {};

TEST_P(IsInsideBaseTest, TestsThePrefix) {
  const auto& c = GetParam();
  EXPECT_EQ(isInsideBase(c.target, c.baseDir), c.inside);
}

INSTANTIATE_TEST_SUITE_P(
    All, IsInsideBaseTest,
    ::testing::Values(ContainmentCase{"Same", "/srv", "/srv", true},
                      ContainmentCase{"Below", "/srv/a", "/srv", true},
                      ContainmentCase{"PrefixWithoutSeparator", "/srvx", "/srv", true},
                      ContainmentCase{"Outside", "/etc/passwd", "/srv", false},
                      ContainmentCase{"Shorter", "/sr", "/srv", false},
                      ContainmentCase{"Parent", "/", "/srv", false},
                      ContainmentCase{"CaseCounts", "/SRV/a", "/srv", false},
                      ContainmentCase{"RootContainsAll", "/etc", "/", true},
                      // An unclean base cannot match the cleaned join.
                      ContainmentCase{"UncleanBase", "/etc/x", "/srv/../etc", false},
                      ContainmentCase{"TrailingSlashBase", "/srv", "/srv/", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ContainmentGuardsTheJoin, UncleanBaseRefusesEveryTarget) {
  for (const std::string_view url : {"/", "/x", "/../x", "/a/b/"}) {
    const RequestPaths paths = resolveRequestPaths(url, "/srv/./data");
    EXPECT_FALSE(isInsideBase(paths.targetPath, "/srv/./data")) << url << " -> " << paths.targetPath;
  }
}

struct RedirectCase {
  std::string name, urlPath, want;
};
class RedirectPathTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectPathTest, RootsCleansAndKeepsTheTrailingSlash) {
  EXPECT_EQ(redirectPath(GetParam().urlPath), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    All, RedirectPathTest,
    ::testing::Values(RedirectCase{"Empty", "", "/"}, RedirectCase{"Root", "/", "/"},
                      RedirectCase{"DoubleSlashRoot", "//", "/"}, RedirectCase{"Unrooted", "a/b", "/a/b"},
                      RedirectCase{"Clean", "/a/b", "/a/b"}, RedirectCase{"TrailingSlashKept", "/a/b/", "/a/b/"},
                      RedirectCase{"DotsAndDoubles", "/a/./b//c/../", "/a/b/"},
                      RedirectCase{"DotDotAtRoot", "/../..", "/"}, RedirectCase{"DotDotSlashAtRoot", "/../", "/"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::base
