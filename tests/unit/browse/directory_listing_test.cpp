#include "browse/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "unit/pages/recording_writer.h"

namespace mossgate::browse {
namespace {

using mossgate::testing::RecordingWriter;
using mossgate::testing::TempTree;
using pages::FileInfo;

// 2024-03-05 14:07:08 UTC.
constexpr std::time_t kStamp = 1709647628;

void setModified(const std::string& path, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class DirectoryListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  TempTree tree_;
};

std::vector<std::string> names(const std::vector<FileInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST_F(DirectoryListingTest, ParentDirectoriesThenFilesHiddenSkipped) {
  tree_.write("docs/b", "bb");
  tree_.write("docs/A", "");
  tree_.write("docs/C", std::string(1280, 'x'));
  tree_.mkdir("docs/z");
  tree_.write("docs/.hidden", "h");
  tree_.mkdir("docs/.git");
  setModified(tree_.path("docs/C"), kStamp);

  const ListingResult r = buildDirectoryListing(tree_.path("docs"), "/docs/", "/base");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(names(r.listing.Files), (std::vector<std::string>{"返回上级目录", "z", "A", "b", "C"}));
  const auto& f = r.listing.Files;
  EXPECT_EQ(f[0], (FileInfo{"返回上级目录", "/", "-", "", true, true}));
  EXPECT_EQ(f[1].Path, "/docs/z/");
  EXPECT_EQ(f[1].Size, "-");
  EXPECT_TRUE(f[1].IsDir);
  EXPECT_FALSE(f[1].IsParent);
  EXPECT_EQ(f[3], (FileInfo{"b", "/docs/b", "2 B", f[3].ModifiedTime, false, false}));
  EXPECT_EQ(f[4], (FileInfo{"C", "/docs/C", "1.2 KB", "2024-03-05 14:07", false, false}));
  EXPECT_EQ(r.listing.Title, "目录列表: /docs/");
  EXPECT_EQ(r.listing.DirectoryPath, "/docs/");
  EXPECT_EQ(r.listing.BaseDir, "/base");
}

struct ParentCase {
  std::string requestPath;
  std::string want;
};

class ParentEntryPathTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentEntryPathTest, OneLevelUp) { EXPECT_EQ(parentEntryPath(GetParam().requestPath), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(All, ParentEntryPathTest,
                         ::testing::Values(ParentCase{"/a/b", "/a/"}, ParentCase{"/a/b/", "/a/"},
                                           ParentCase{"/a", "/"}, ParentCase{"/a/", "/"},
                                           ParentCase{"/照片/子/", "/照片/"}, ParentCase{"//a//b//", "/a/"}));

TEST_F(DirectoryListingTest, RootHasNoParentEntry) {
  tree_.write("f.txt", "x");
  tree_.mkdir("d");
  const ListingResult r = buildDirectoryListing(tree_.path(), "/", tree_.path());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(names(r.listing.Files), (std::vector<std::string>{"d", "f.txt"}));
  EXPECT_EQ(r.listing.Files[0].Path, "/d/");
  EXPECT_EQ(r.listing.Files[1].Path, "/f.txt");
}

TEST_F(DirectoryListingTest, EmptyOrOnlyHiddenShowsParentAlone) {
  tree_.write("x/.only", "");
  const ListingResult r = buildDirectoryListing(tree_.path("x"), "/x/", "/b");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.listing.Files.size(), 1u);
  EXPECT_EQ(r.listing.Files[0].Path, "/");
}

TEST_F(DirectoryListingTest, WithAndWithoutTrailingSlashSameRows) {
  tree_.write("docs/a.txt", "a");
  tree_.mkdir("docs/sub");
  const ListingResult bare = buildDirectoryListing(tree_.path("docs"), "/docs", "/b");
  const ListingResult slash = buildDirectoryListing(tree_.path("docs"), "/docs/", "/b");
  EXPECT_EQ(bare.listing.Files, slash.listing.Files);
  ASSERT_EQ(bare.listing.Files.size(), 3u);
  EXPECT_EQ(bare.listing.Files[1].Path, "/docs/sub/");
  EXPECT_EQ(bare.listing.Files[2].Path, "/docs/a.txt");
  EXPECT_EQ(bare.listing.Title, "目录列表: /docs");
  EXPECT_EQ(slash.listing.Title, "目录列表: /docs/");
  EXPECT_EQ(bare.listing.DirectoryPath, "/docs");
}

TEST_F(DirectoryListingTest, LinksAreDescribedNotFollowed) {
  tree_.mkdir("real");
  tree_.write("real/inner", "0123456789");
  tree_.symlink("real", "link-to-dir");
  tree_.symlink("../../nowhere/at/all", "broken");
  tree_.symlink("real/inner", "link-to-file");
  const ListingResult r = buildDirectoryListing(tree_.path(), "/", "/b");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(names(r.listing.Files), (std::vector<std::string>{"real", "broken", "link-to-dir", "link-to-file"}));
  EXPECT_EQ(r.listing.Files[2], (FileInfo{"link-to-dir", "/link-to-dir", "4 B", r.listing.Files[2].ModifiedTime, false, false}));
  EXPECT_EQ(r.listing.Files[1].Size, "20 B");
  EXPECT_EQ(r.listing.Files[3].Size, "10 B");
}

TEST_F(DirectoryListingTest, ChineseRequestPathTitle) {
  tree_.mkdir("照片");
  const ListingResult r = buildDirectoryListing(tree_.path("照片"), "/照片/", "/b");
  EXPECT_EQ(r.listing.Title, "目录列表: /照片/");
}

struct FailCase {
  std::string name;
  std::string relPath;
  std::string wantReason;
};

class ListingFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ListingFailureTest, ReportsOpenFailure) {
  TempTree tree;
  tree.write("file.txt", "x");
  const std::string target = tree.path() + GetParam().relPath;
  const ListingResult r = buildDirectoryListing(target, "/x/", "/b");
  EXPECT_EQ(r.error, "open " + target + ": " + GetParam().wantReason);
  EXPECT_TRUE(r.listing.Files.empty());
}

INSTANTIATE_TEST_SUITE_P(All, ListingFailureTest,
                         ::testing::Values(FailCase{"Missing", "/gone", "no such file or directory"},
                                           FailCase{"NotADirectory", "/file.txt", "not a directory"},
                                           FailCase{"NulInPath", std::string("/fi\0le", 6), "invalid argument"}),
                         [](const auto& p) { return p.param.name; });

// Root reads every directory, so the permission check runs in a child that
// has given up root.
TEST(ListingPermissionTest, UnreadableDirectoryReportsPermissionDenied) {
  TempTree tree;
  tree.mkdir("locked");
  const std::string target = tree.path("locked");
  ASSERT_EQ(::chmod(target.c_str(), 0), 0);
  ::chmod(tree.path().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const ListingResult r = buildDirectoryListing(target, "/locked/", "/b");
    const ssize_t n = ::write(fds[1], r.error.data(), r.error.size());
    ::_exit(n == static_cast<ssize_t>(r.error.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(target.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "open " + target + ": permission denied");
}

TEST_F(DirectoryListingTest, FailureIsErrorPage500) {
  RecordingWriter w;
  boost::beast::http::fields fields;
  struct NoBody : http::BodyReader {
    asio::awaitable<http::ReadResult> read(std::span<char>) override { co_return http::ReadResult{0, asio::error::eof}; }
  } body;
  http::Request req(fields, body);
  const std::string target = tree_.path("missing");
  mossgate::testing::runToEnd(renderDirectoryListing(w, req, target, "/missing/", tree_.path()));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("读取目录失败: open " + target + ": no such file or directory"), std::string::npos);
  EXPECT_NE(w.body.find("<h1>错误 500</h1>"), std::string::npos);
}

TEST_F(DirectoryListingTest, SuccessIsDirectoryPage200) {
  tree_.write("a.txt", "a");
  RecordingWriter w;
  boost::beast::http::fields fields;
  struct NoBody : http::BodyReader {
    asio::awaitable<http::ReadResult> read(std::span<char>) override { co_return http::ReadResult{0, asio::error::eof}; }
  } body;
  http::Request req(fields, body);
  mossgate::testing::runToEnd(renderDirectoryListing(w, req, tree_.path(), "/", tree_.path()));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<a href=\"/a.txt\">"), std::string::npos);
  EXPECT_EQ(w.writes, 1);
}

}  // namespace
}  // namespace mossgate::browse
