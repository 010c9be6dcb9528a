#include "browse/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <ctime>
#include <string>
#include <vector>

#include "base/sys_file.h"
#include "support/case_printer.h"
#include "support/test_support.h"
#include "unit/pages/recording_writer.h"

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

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

// A row with texts of its own, as the page would show it.
struct Row {
  std::string Name, Path, Size, ModifiedTime;
  bool IsDir = false;
  friend bool operator==(const Row&, const Row&) = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.Name << ", " << r.Path << ", " << r.Size << ", " << r.ModifiedTime << ", " << r.IsDir << "}";
}

// The rows of the page for requestPath, parent entry included, in page order.
std::vector<Row> pageRows(const std::string& target, const std::string& requestPath) {
  auto read = readListing(target);
  EXPECT_TRUE(read.has_value());
  std::vector<Row> out;
  if (!read) return out;
  if (requestPath != "/") out.push_back({"返回上级目录", parentLink(requestPath), "-", "", true});
  RowTexts texts(requestPath);
  for (const ListingRow& r : read->rows()) {
    const FileInfo f = texts.row(*read, r);
    out.push_back({std::string(f.Name), std::string(f.Path), std::string(f.Size), std::string(f.ModifiedTime), f.IsDir});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Row>& rows) {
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

  const std::vector<Row> f = pageRows(tree_.path("docs"), "/docs/");
  EXPECT_EQ(names(f), (std::vector<std::string>{"返回上级目录", "z", "A", "b", "C"}));
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], (Row{"返回上级目录", "/", "-", "", true}));
  EXPECT_EQ(f[1].Path, "/docs/z/");
  EXPECT_EQ(f[1].Size, "-");
  EXPECT_TRUE(f[1].IsDir);
  EXPECT_EQ(f[3], (Row{"b", "/docs/b", "2 B", f[3].ModifiedTime, false}));
  EXPECT_EQ(f[4], (Row{"C", "/docs/C", "1.2 KB", "2024-03-05 14:07", false}));
}

// Times of one minute share their text; the next second past the minute
// does not.
TEST_F(DirectoryListingTest, ModifiedTimesAcrossMinuteEdges) {
  const std::time_t minute = kStamp - 8;  // 14:07:00
  const std::pair<std::string, std::time_t> files[] = {
      {"a", minute}, {"b", minute + 59}, {"c", minute + 60}, {"d", minute - 1}, {"e", minute + 30}, {"f", 0}};
  for (const auto& [name, t] : files) {
    tree_.write("m/" + name, "");
    setModified(tree_.path("m/" + name), t);
  }
  std::vector<std::string> times;
  for (const Row& r : pageRows(tree_.path("m"), "/m/")) times.push_back(r.ModifiedTime);
  EXPECT_EQ(times, (std::vector<std::string>{"", "2024-03-05 14:07", "2024-03-05 14:07", "2024-03-05 14:08",
                                             "2024-03-05 14:06", "2024-03-05 14:07", "1970-01-01 00:00"}));
}

struct ParentCase {
  std::string requestPath;
  std::string want;
};
void PrintTo(const ParentCase& c, std::ostream* os) { *os << '"' << c.requestPath << "\" -> \"" << c.want << '"'; }

class ParentEntryPathTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentEntryPathTest, OneLevelUp) { EXPECT_EQ(parentEntryPath(GetParam().requestPath), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(All, ParentEntryPathTest,
                         ::testing::Values(ParentCase{"/a/b", "/a/"}, ParentCase{"/a/b/", "/a/"},
                                           ParentCase{"/a", "/"}, ParentCase{"/a/", "/"},
                                           ParentCase{"/照片/子/", "/照片/"}, ParentCase{"//a//b//", "/a/"}));

TEST_F(DirectoryListingTest, RootHasNoParentEntry) {
  tree_.write("f.txt", "x");
  tree_.mkdir("d");
  const std::vector<Row> f = pageRows(tree_.path(), "/");
  EXPECT_EQ(names(f), (std::vector<std::string>{"d", "f.txt"}));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Path, "/d/");
  EXPECT_EQ(f[1].Path, "/f.txt");
}

TEST_F(DirectoryListingTest, EmptyOrOnlyHiddenShowsParentAlone) {
  tree_.write("x/.only", "");
  const std::vector<Row> f = pageRows(tree_.path("x"), "/x/");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "/");
}

TEST_F(DirectoryListingTest, WithAndWithoutTrailingSlashSameRows) {
  tree_.write("docs/a.txt", "a");
  tree_.mkdir("docs/sub");
  const std::vector<Row> bare = pageRows(tree_.path("docs"), "/docs");
  const std::vector<Row> slash = pageRows(tree_.path("docs"), "/docs/");
  EXPECT_EQ(bare, slash);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[1].Path, "/docs/sub/");
  EXPECT_EQ(bare[2].Path, "/docs/a.txt");
}

// Row paths are the request path and the name joined and cleaned, with "%",
// "#" and "?" escaped for the link.
TEST_F(DirectoryListingTest, RowPathsFromOddRequestPaths) {
  tree_.write("d/a%#?.txt", "");
  for (const auto& [requestPath, want] : std::vector<std::pair<std::string, std::string>>{
           {"/d/", "/d/a%25%23%3f.txt"}, {"//d//", "/d/a%25%23%3f.txt"}, {"/x/../d", "/d/a%25%23%3f.txt"},
           {"/%d#/", "/%25d%23/a%25%23%3f.txt"}, {"/", "/a%25%23%3f.txt"}}) {
    const std::vector<Row> f = pageRows(tree_.path("d"), requestPath);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back().Path, want) << requestPath;
  }
}

// A link is listed as what it points to; a link to nothing as itself.
TEST_F(DirectoryListingTest, LinksListedAsTheirTargets) {
  tree_.mkdir("real");
  tree_.write("real/inner", "0123456789");
  setModified(tree_.path("real/inner"), kStamp);
  tree_.symlink("real", "link-to-dir");
  tree_.symlink("../../nowhere/at/all", "broken");
  tree_.symlink("real/inner", "link-to-file");
  tree_.symlink("loop", "loop");
  const std::vector<Row> f = pageRows(tree_.path(), "/");
  EXPECT_EQ(names(f), (std::vector<std::string>{"link-to-dir", "real", "broken", "link-to-file", "loop"}));
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], (Row{"link-to-dir", "/link-to-dir/", "-", f[0].ModifiedTime, true}));
  EXPECT_EQ(f[2].Size, "20 B");
  EXPECT_FALSE(f[2].IsDir);
  EXPECT_EQ(f[3], (Row{"link-to-file", "/link-to-file", "10 B", "2024-03-05 14:07", false}));
  EXPECT_EQ(f[4].Size, "4 B");
}

// Every name shows up once, in order, however many blocks the names fill.
TEST_F(DirectoryListingTest, ManyLongNamesAcrossArenaBlocks) {
  std::vector<std::string> want;
  for (int i = 0; i < 900; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%04d", i);
    want.push_back(prefix + std::string(200, 'n'));
    tree_.write("big/" + want.back(), "");
  }
  const std::vector<Row> f = pageRows(tree_.path("big"), "/big/");
  std::vector<std::string> got = names(f);
  got.erase(got.begin());
  EXPECT_EQ(got, want);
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
  const auto r = readListing(target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::describe(r.error()), "open " + target + ": " + GetParam().wantReason);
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
    const auto r = readListing(target);
    const std::string error = r ? "" : base::describe(r.error());
    const ssize_t n = ::write(fds[1], error.data(), error.size());
    ::_exit(n == static_cast<ssize_t>(error.size()) ? 0 : 3);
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
  http::Headers fields;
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
  http::Headers fields;
  struct NoBody : http::BodyReader {
    asio::awaitable<http::ReadResult> read(std::span<char>) override { co_return http::ReadResult{0, asio::error::eof}; }
  } body;
  http::Request req(fields, body);
  mossgate::testing::runToEnd(renderDirectoryListing(w, req, tree_.path(), "/", tree_.path()));
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<a href=\"/a.txt\">"), std::string::npos);
  EXPECT_EQ(w.sentHeaders().get("Content-Length"), std::to_string(w.body.size()));
}

}  // namespace
}  // namespace mossgate::browse
