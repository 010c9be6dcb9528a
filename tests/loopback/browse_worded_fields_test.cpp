// The fields of a whole-file reply are worded once per version of a file and
// kept by the loop. On real sockets, through the program's own handler (its
// descriptor cache too), and on one connection, so that every request meets
// what the earlier ones left in their loop: a file changed between two
// requests gets the new file's length and validators in the second reply,
// the Date is the time of each reply, and a reply worded ahead of time is the
// reply the general way words.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/http_date.h"
#include "browse/entity_tag.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace worded_fields_test {
namespace {

using ::mossgate::testing::PrintTo;

constexpr std::int64_t kModified = 1709618828;  // Tue, 05 Mar 2024 06:07:08 GMT

void setModified(const std::string& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extraHeaders) + "\r\n";
}

// The head of a reply without its Date line.
std::string headWithoutDate(const RawResponse& r) {
  std::string head = r.statusLine + "\r\n";
  for (const auto& [name, value] : r.headers)
    if (name != "Date") head += name + ": " + value + "\r\n";
  return head;
}

class WordedFieldsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { server_.start(fastSettings(), appHandler(tree_.path())); }

  RawResponse exchange(RawConnection& c, std::string_view path, std::string_view extraHeaders = "") {
    EXPECT_TRUE(c.send(get(path, extraHeaders)));
    return c.readResponse();
  }

  // What a reply about the file at relPath must say, from its stat now.
  void expectDescribesFile(const RawResponse& r, std::string_view relPath, std::string_view body) {
    struct stat st {};
    ASSERT_EQ(::stat(tree_.path(relPath).c_str(), &st), 0) << relPath;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(st.st_size));
    EXPECT_EQ(r.header("Last-Modified"), base::formatHttpDate(st.st_mtim.tv_sec));
    EXPECT_EQ(r.header("ETag"), browse::entityTag(st));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.body, body);
  }

  TempTree tree_;
  TestServer server_;
};

// How the file changes between the two requests.
enum class Change {
  RewrittenSameSizeNewTime,  // the same inode, new bytes, a later modification time
  RewrittenSameSizeSameTime, // the same inode, new bytes, the old modification time put back
  RenamedOverSameSizeSameTime,  // another inode renamed over it (cp -p, rsync -t)
  GrownSameTime,             // the same inode, more bytes, the old modification time
};

struct ChangeCase {
  std::string name;
  Change change;
};

class WordedFieldsChangeTest : public WordedFieldsTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WordedFieldsChangeTest, SecondReplyDescribesTheFileAsItIsNow) {
  const std::string v1(4096, '1'), v2(4096, '2'), longer(5000, '3');
  tree_.write("f.bin", v1);
  setModified(tree_.path("f.bin"), kModified, 100);
  RawConnection c(server_.port());
  ASSERT_TRUE(c.connected());
  // Twice, so the second reply of the first version is one worded before.
  for (int i = 0; i < 2; ++i) expectDescribesFile(exchange(c, "/f.bin"), "f.bin", v1);
  const std::string oldTag = exchange(c, "/f.bin").header("ETag");

  std::string now;
  switch (GetParam().change) {
    case Change::RewrittenSameSizeNewTime:
      tree_.write("f.bin", v2);
      setModified(tree_.path("f.bin"), kModified + 1, 100);
      now = v2;
      break;
    case Change::RewrittenSameSizeSameTime:
      tree_.write("f.bin", v2);
      setModified(tree_.path("f.bin"), kModified, 100);
      now = v2;
      break;
    case Change::RenamedOverSameSizeSameTime:
      tree_.write("f.new", v2);
      setModified(tree_.path("f.new"), kModified, 100);
      ASSERT_EQ(std::rename(tree_.path("f.new").c_str(), tree_.path("f.bin").c_str()), 0);
      now = v2;
      break;
    case Change::GrownSameTime:
      tree_.write("f.bin", longer);
      setModified(tree_.path("f.bin"), kModified, 100);
      now = longer;
      break;
  }
  const RawResponse r = exchange(c, "/f.bin");
  expectDescribesFile(r, "f.bin", now);
  EXPECT_NE(r.header("ETag"), oldTag);
  // The old tag no longer matches; the new one does.
  EXPECT_EQ(exchange(c, "/f.bin", "If-None-Match: " + oldTag + "\r\n").status, 200);
  EXPECT_EQ(exchange(c, "/f.bin", "If-None-Match: " + r.header("ETag") + "\r\n").status, 304);
}

INSTANTIATE_TEST_SUITE_P(All, WordedFieldsChangeTest,
                         ::testing::Values(ChangeCase{"RewrittenSameSizeNewTime", Change::RewrittenSameSizeNewTime},
                                           ChangeCase{"RewrittenSameSizeSameTime", Change::RewrittenSameSizeSameTime},
                                           ChangeCase{"RenamedOverSameSizeSameTime",
                                                      Change::RenamedOverSameSizeSameTime},
                                           ChangeCase{"GrownSameTime", Change::GrownSameTime}),
                         [](const auto& p) { return p.param.name; });

TEST_F(WordedFieldsTest, DateIsTheTimeOfEachReply) {
  tree_.write("f.bin", std::string(4096, 'x'));
  RawConnection c(server_.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = base::currentUnixSeconds();
    const RawResponse r = exchange(c, "/f.bin");
    const std::int64_t after = base::currentUnixSeconds();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headerCount("Date"), 1);
    const auto date = base::parseHttpDate(r.header("Date"));
    ASSERT_TRUE(date.has_value()) << r.header("Date");
    EXPECT_GE(*date, before);
    EXPECT_LE(*date, after);
  }
}

// A condition that does not hold sends the request the general way; its
// reply is the one worded ahead of time, field for field and in order.
TEST_F(WordedFieldsTest, WordedReplyIsTheGeneralReply) {
  tree_.write("f.txt", "hello");
  tree_.write("e.bin", "");
  RawConnection c(server_.port());
  ASSERT_TRUE(c.connected());
  for (const char* path : {"/f.txt", "/e.bin"}) {
    const RawResponse worded = exchange(c, path);
    const RawResponse general = exchange(c, path, "If-None-Match: \"other\"\r\n");
    ASSERT_EQ(worded.status, 200) << path;
    EXPECT_EQ(headWithoutDate(worded), headWithoutDate(general)) << path;
    EXPECT_EQ(worded.body, general.body) << path;
  }
  // HEAD: the same fields, no body.
  ASSERT_TRUE(c.send("HEAD /f.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  const RawResponse head = c.readResponse(true);
  const RawResponse general = exchange(c, "/f.txt", "If-None-Match: \"other\"\r\n");
  EXPECT_EQ(headWithoutDate(head), headWithoutDate(general));
  EXPECT_TRUE(head.body.empty());
}

// A request with a range and no condition takes the fields worded ahead of
// time, with the range's length and Content-Range; its reply is the general
// one (taken with a condition that holds), field for field and in order,
// also when the range is ignored and the whole file goes, or refused.
TEST_F(WordedFieldsTest, RangeReplyIsTheGeneralReply) {
  tree_.write("f.txt", "0123456789");
  RawConnection c(server_.port());
  ASSERT_TRUE(c.connected());
  const std::string tag = exchange(c, "/f.txt").header("ETag");
  const struct {
    const char* headers;
    int status;
  } cases[] = {
      {"Range: bytes=2-5\r\n", 206},
      {"Range: bytes=-3\r\n", 206},
      {"Range: bytes=0-\r\n", 206},
      {"Range: bytes=7-100\r\n", 206},
      {"Range: bytes=20-\r\n", 416},                              // past the end
      {"Range: bytes=2-5\r\nIf-Range: \"other\"\r\n", 200},  // If-Range does not hold
  };
  for (const auto& k : cases) {
    for (int round = 0; round < 2; ++round) {  // the second meets what the first left in the loop
      const RawResponse worded = exchange(c, "/f.txt", k.headers);
      const RawResponse general = exchange(c, "/f.txt", std::string(k.headers) + "If-None-Match: \"other\"\r\n");
      ASSERT_EQ(worded.status, k.status) << k.headers;
      EXPECT_EQ(general.status, k.status) << k.headers;
      EXPECT_EQ(headWithoutDate(worded), headWithoutDate(general)) << k.headers;
      EXPECT_EQ(worded.header("ETag"), tag) << k.headers;
      EXPECT_EQ(worded.body, general.body) << k.headers;
    }
  }
  const RawResponse r = exchange(c, "/f.txt", "Range: bytes=2-5\r\n");
  EXPECT_EQ(r.header("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(r.header("Content-Length"), "4");
  EXPECT_EQ(r.body, "2345");
  // If-Range with the file's own tag lets the range through.
  const RawResponse ifRange = exchange(c, "/f.txt", "Range: bytes=2-5\r\nIf-Range: " + tag + "\r\n");
  EXPECT_EQ(ifRange.status, 206);
  EXPECT_EQ(ifRange.body, "2345");
}

// Any condition or range, however its name is spelled and wherever it
// stands among the fields, takes the request the general way; the first
// value of a field is the one that counts, as it is everywhere else.
struct AskingCase {
  std::string name;
  std::string headers;  // "{tag}" stands for the file's entity tag
  int status;
};
class WordedFieldsAskingTest : public WordedFieldsTest, public ::testing::WithParamInterface<AskingCase> {};

TEST_P(WordedFieldsAskingTest, Answers) {
  tree_.write("f.bin", "0123456789");
  setModified(tree_.path("f.bin"), kModified, 0);
  RawConnection c(server_.port());
  ASSERT_TRUE(c.connected());
  const std::string tag = exchange(c, "/f.bin").header("ETag");  // worded, kept by the loop
  std::string headers = GetParam().headers;
  if (const auto at = headers.find("{tag}"); at != std::string::npos) headers.replace(at, 5, tag);
  const RawResponse r = exchange(c, "/f.bin", headers);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.header("ETag"), tag);
}

INSTANTIATE_TEST_SUITE_P(
    All, WordedFieldsAskingTest,
    ::testing::Values(AskingCase{"LowerCaseNoneMatch", "if-none-match: {tag}\r\n", 304},
                      AskingCase{"UpperCaseRange", "RANGE: bytes=0-1\r\n", 206},
                      AskingCase{"RangeAfterOtherFields", "Accept: */*\r\nX-A: 1\r\nRange: bytes=2-\r\n", 206},
                      AskingCase{"FailingMatch", "User-Agent: t\r\nIf-Match: \"nope\"\r\n", 412},
                      AskingCase{"ModifiedSinceLater", "If-Modified-Since: Wed, 06 Mar 2024 00:00:00 GMT\r\n", 304},
                      AskingCase{"UnmodifiedSinceEarlier", "If-Unmodified-Since: Mon, 04 Mar 2024 00:00:00 GMT\r\n",
                                 412},
                      AskingCase{"EmptyFirstValueCounts", "If-None-Match: \r\nIf-None-Match: {tag}\r\n", 200},
                      AskingCase{"EmptyRangeIsNone", "Range: \r\n", 200}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace worded_fields_test
}  // namespace mossgate::testing
