// Downloads of a file that changes between requests: a kept descriptor never
// serves what the file was. Each case serves the file once (so its
// descriptor is kept), changes it, and expects the reply a server that never
// saw the file gives (for another file of the same name length).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

struct ChangeCase {
  std::string name;
  std::function<void(const TempTree&, const std::string& path)> change;
};

class FileCacheTest : public ::testing::TestWithParam<ChangeCase> {};

RawResponse getFile(unsigned short port, std::string_view name) {
  return rawExchange(port, "GET /" + std::string(name) + " HTTP/1.1\r\nHost: t\r\n\r\n");
}

TEST_P(FileCacheTest, ChangedFileIsServedAsItIsNow) {
  const auto& c = GetParam();
  TempTree tree;
  tree.write("seen.txt", "the first content");
  tree.write("new_.txt", "the first content");
  TestServer server;
  server.start(fastSettings(), appHandler(tree.path()));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(getFile(server.port(), "seen.txt").body, "the first content");

  // The same change to a file served before and to one never served.
  c.change(tree, tree.path("seen.txt"));
  c.change(tree, tree.path("new_.txt"));
  RawResponse want = getFile(server.port(), "new_.txt");
  // Pages that name the file name the other one.
  for (std::size_t at; (at = want.body.find("new_")) != std::string::npos;) want.body.replace(at, 4, "seen");
  for (int i = 0; i < 2; ++i) {
    const RawResponse got = getFile(server.port(), "seen.txt");
    EXPECT_EQ(got.status, want.status) << c.name;
    EXPECT_EQ(got.body, want.body) << c.name;
    EXPECT_EQ(got.header("Content-Length"), want.header("Content-Length")) << c.name;
    EXPECT_EQ(got.header("Last-Modified"), want.header("Last-Modified")) << c.name;
  }
}

// Sets a file's times back to what they were, so that only the contents tell.
void keepTimes(const std::string& path, const std::function<void()>& change) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  change();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileCacheTest,
    ::testing::Values(
        ChangeCase{"RenamedOver",
                   [](const TempTree& tree, const std::string& path) {
                     tree.write("new.tmp", "another content, longer");
                     ASSERT_EQ(std::rename(tree.path("new.tmp").c_str(), path.c_str()), 0);
                   }},
        ChangeCase{"RenamedOverSameSizeAndTimes",
                   [](const TempTree& tree, const std::string& path) {
                     keepTimes(path, [&] {
                       tree.write("new.tmp", "THE FIRST CONTENT");
                       ASSERT_EQ(std::rename(tree.path("new.tmp").c_str(), path.c_str()), 0);
                     });
                   }},
        ChangeCase{"RewrittenInPlaceSameSizeAndTimes",
                   [](const TempTree&, const std::string& path) {
                     keepTimes(path, [&] {
                       const int fd = ::open(path.c_str(), O_WRONLY);
                       ASSERT_GE(fd, 0);
                       ASSERT_EQ(::pwrite(fd, "THE", 3, 0), 3);
                       ::close(fd);
                     });
                   }},
        ChangeCase{"Truncated", [](const TempTree&, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 3), 0); }},
        ChangeCase{"Grown",
                   [](const TempTree&, const std::string& path) {
                     const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                     ASSERT_GE(fd, 0);
                     ASSERT_EQ(::write(fd, " and more", 9), 9);
                     ::close(fd);
                   }},
        ChangeCase{"Deleted", [](const TempTree&, const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        ChangeCase{"MadeUnreadable", [](const TempTree&, const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }},
        ChangeCase{"ReplacedByADirectory",
                   [](const TempTree&, const std::string& path) {
                     ASSERT_EQ(::unlink(path.c_str()), 0);
                     ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                   }},
        ChangeCase{"ReplacedByALink",
                   [](const TempTree& tree, const std::string& path) {
                     tree.write("other.txt", "the other file");
                     ASSERT_EQ(::unlink(path.c_str()), 0);
                     ASSERT_EQ(::symlink(tree.path("other.txt").c_str(), path.c_str()), 0);
                   }}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// A download under way keeps the file it began with while a newer version,
// renamed over it, takes its place in the loop's cache: the old descriptor
// stays open until that reply has gone, and is not taken over by the new
// file's open.
TEST(FileCacheKeeping, DownloadUnderWayKeepsItsFile) {
  constexpr std::size_t kSize = 32u << 20;  // more than the socket buffers hold
  std::string before(kSize, '\0'), after(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) {
    before[i] = static_cast<char>('a' + i % 23);
    after[i] = static_cast<char>('A' + i % 19);
  }
  TempTree tree;
  tree.write("big.bin", before);
  http::Settings settings = fastSettings();
  settings.threads = 1;  // both downloads on the loop whose cache keeps the file
  TestServer server;
  server.start(settings, appHandler(tree.path()));

  RawConnection slow(server.port());
  ASSERT_TRUE(slow.send("GET /big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string head = slow.readUntil("\r\n\r\n");  // the reply has begun, and stalls unread
  ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
  tree.write("big.new", after);
  ASSERT_EQ(std::rename(tree.path("big.new").c_str(), tree.path("big.bin").c_str()), 0);
  const RawResponse newer = getFile(server.port(), "big.bin");
  EXPECT_EQ(newer.status, 200);
  EXPECT_TRUE(newer.body == after);  // not EXPECT_EQ: a diff of 32 MiB says nothing

  const std::string body = slow.readUntilClose();
  EXPECT_EQ(body.size(), kSize);
  EXPECT_TRUE(body == before);
}

}  // namespace
}  // namespace mossgate::testing
