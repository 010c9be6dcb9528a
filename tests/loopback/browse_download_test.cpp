// File download on real sockets: headers of a whole file, conditional GETs,
// single and multipart ranges, a 2 GiB sparse file, unreadable files, FIFOs,
// a client that goes away part way through a large body, and a file dated at
// the epoch. The handler under test opens the tree path directly and hands
// the file, or its failure, to the program's replies.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_date.h"
#include "base/sys_file.h"
#include "browse/entity_tag.h"
#include "browse/serve_file.h"
#include "http/server.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

constexpr std::int64_t kModified = 1709618828;  // Tue, 05 Mar 2024 06:07:08 GMT
const std::string kLastModified = "Tue, 05 Mar 2024 06:07:08 GMT";

// Opens as the program does (read-only, non-blocking, so a FIFO opens at
// once) but without its descriptor cache, so each request opens afresh.
http::Handler downloadHandler(std::string baseDir) {
  return [baseDir](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    const std::string path = baseDir + req.path;
    auto opened = base::openPath(path, O_RDONLY | O_NONBLOCK);
    if (!opened) {
      const base::SysError failure{opened.error(), "open", path};
      co_await browse::refuseUnopenedFile(w, failure);
      co_return;
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
      const base::SysError failure{base::errnoCode(errno), "fstat", path};
      co_await browse::refuseUnopenedFile(w, failure);
      co_return;
    }
    co_await browse::serveOpenFile(w, req, path, opened->get(), st);
  };
}

void setModified(const std::string& path, std::int64_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

std::string get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extraHeaders) + "\r\n";
}

// How many of this process's descriptors are open on path.
int descriptorsOpenOn(const std::string& path) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == path) ++count;
  }
  ::closedir(dir);
  return count;
}

class DownloadTest : public ::testing::Test {
 protected:
  // As the program's entry point does: a write to a peer that has gone is an
  // error value, not a signal that ends the process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    tree_.write("a.txt", "hello");
    tree_.write("hundred.bin", hundredBytes());
    tree_.write("twelve.bin", "0123456789ab");
    tree_.write("empty.bin", "");
    tree_.write("page.html", "<p>hi</p>");
    tree_.write("photo.PNG", "png");
    tree_.write("README", "read me");
    tree_.write("name.", "dot");
    for (const char* f : {"a.txt", "hundred.bin", "twelve.bin", "empty.bin"}) setModified(tree_.path(f), kModified);
    server_.start(fastSettings(), downloadHandler(tree_.path()));
  }
  RawResponse exchange(std::string_view path, std::string_view extraHeaders = "") {
    return rawExchange(server_.port(), get(path, extraHeaders));
  }
  // The entity tag the file at relPath has now.
  std::string tagOf(std::string_view relPath) const {
    struct stat st {};
    EXPECT_EQ(::stat(tree_.path(relPath).c_str(), &st), 0) << relPath;
    return browse::entityTag(st);
  }

  TempTree tree_;
  TestServer server_;
};

// ---------------------------------------------------------------- whole files

struct TypeCase {
  std::string name, path, type, body;
};
class DownloadTypeTest : public DownloadTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(DownloadTypeTest, SendsWholeFileWithTypeLengthAndDate) {
  const auto& c = GetParam();
  const RawResponse r = exchange(c.path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), c.type);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headerCount("Last-Modified"), 1);
  EXPECT_EQ(r.headerCount("ETag"), 1);
  EXPECT_EQ(r.header("ETag"), tagOf(c.path.substr(1)));
  EXPECT_FALSE(r.hasHeader("Content-Disposition"));
  EXPECT_EQ(r.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(All, DownloadTypeTest,
                         ::testing::Values(TypeCase{"BuiltinType", "/page.html", "text/html; charset=utf-8", "<p>hi</p>"},
                                           TypeCase{"UpperCaseExtension", "/photo.PNG", "image/png", "png"},
                                           TypeCase{"NoExtension", "/README", "application/octet-stream", "read me"},
                                           TypeCase{"TrailingDot", "/name.", "application/octet-stream", "dot"},
                                           TypeCase{"EmptyFile", "/empty.bin", "application/octet-stream", ""}),
                         [](const auto& p) { return p.param.name; });

TEST_F(DownloadTest, LastModifiedIsTheFileTimeInImfFixdate) {
  setModified(tree_.path("a.txt"), kModified, 999999999);  // parts of a second are cut
  const RawResponse r = exchange("/a.txt");
  EXPECT_EQ(r.header("Last-Modified"), kLastModified);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(DownloadTest, VanishedFileIsPlain404) {
  const RawResponse r = exchange("/gone.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "404 page not found\n");
}

// A FIFO would block the open of a reader until some writer came; it is
// refused at once instead, as a file whose size cannot be found.
TEST_F(DownloadTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(tree_.path("pipe").c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  const RawResponse r = exchange("/pipe");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "seeker can't seek\n");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.hasHeader("Accept-Ranges"));
}

// ---------------------------------------------------------------- conditional GETs

struct ConditionalCase {
  std::string name, headers;
  int status;
  bool body;  // the file's bytes follow
};
class ConditionalTest : public DownloadTest, public ::testing::WithParamInterface<ConditionalCase> {};

TEST_P(ConditionalTest, Answers) {
  const auto& c = GetParam();
  const RawResponse r = exchange("/a.txt", c.headers);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Last-Modified"), kLastModified);
  EXPECT_EQ(r.header("ETag"), tagOf("a.txt"));
  if (c.status == 304) {
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_EQ(r.body, "");
  } else if (c.status == 412) {
    EXPECT_EQ(r.body, "");
    // Never the file's length: the reply has no body of its own.
    EXPECT_NE(r.header("Content-Length"), "5");
    EXPECT_FALSE(r.hasHeader("Accept-Ranges"));
  } else {
    EXPECT_EQ(r.body, c.body ? "hello" : "");
    EXPECT_EQ(r.header("Content-Length"), "5");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, ConditionalTest,
    ::testing::Values(
        ConditionalCase{"ModifiedSinceEqual", "If-Modified-Since: " + kLastModified + "\r\n", 304, false},
        ConditionalCase{"ModifiedSinceLater", "If-Modified-Since: Wed, 06 Mar 2024 00:00:00 GMT\r\n", 304, false},
        ConditionalCase{"ModifiedSinceEarlier", "If-Modified-Since: Tue, 05 Mar 2024 06:07:07 GMT\r\n", 200, true},
        ConditionalCase{"ModifiedSinceAsctime", "If-Modified-Since: Tue Mar  5 06:07:08 2024\r\n", 304, false},
        ConditionalCase{"ModifiedSinceUnparsable", "If-Modified-Since: last week\r\n", 200, true},
        ConditionalCase{"NoneMatchStar", "If-None-Match: *\r\n", 304, false},
        ConditionalCase{"NoneMatchTagIgnoresModifiedSince",
                        "If-None-Match: \"v1\"\r\nIf-Modified-Since: " + kLastModified + "\r\n", 200, true},
        ConditionalCase{"MatchTag", "If-Match: \"v1\"\r\n", 412, false},
        ConditionalCase{"MatchStar", "If-Match: *\r\n", 200, true},
        ConditionalCase{"MatchStarThenNoneMatchStar", "If-Match: *\r\nIf-None-Match: *\r\n", 304, false},
        ConditionalCase{"UnmodifiedSinceEarlier", "If-Unmodified-Since: Mon, 04 Mar 2024 00:00:00 GMT\r\n", 412, false},
        ConditionalCase{"UnmodifiedSinceEqual", "If-Unmodified-Since: " + kLastModified + "\r\n", 200, true},
        ConditionalCase{"FailedMatchBeatsNotModified", "If-Match: \"v1\"\r\nIf-None-Match: *\r\n", 412, false}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------- validators

// The file's own tag in each reply it gives, and in none that is not about it.
TEST_F(DownloadTest, EveryReplyAboutTheFileCarriesItsStrongTag) {
  const std::string tag = tagOf("hundred.bin");
  ASSERT_EQ(tag.front(), '"');
  struct Probe {
    std::string headers;
    int status;
  };
  for (const Probe& p : {Probe{"", 200}, Probe{"Range: bytes=0-9\r\n", 206},
                         Probe{"Range: bytes=0-0,5-5\r\n", 206}, Probe{"If-None-Match: " + tag + "\r\n", 304},
                         Probe{"If-Match: \"other\"\r\n", 412}, Probe{"Range: bytes=100-\r\n", 416},
                         Probe{"Range: garbage\r\n", 416}}) {
    const RawResponse r = exchange("/hundred.bin", p.headers);
    EXPECT_EQ(r.status, p.status) << p.headers;
    EXPECT_EQ(r.headerCount("ETag"), 1) << p.headers;
    EXPECT_EQ(r.header("ETag"), tag) << p.headers;
  }
  EXPECT_FALSE(exchange("/gone.txt").hasHeader("ETag"));
  ASSERT_EQ(::mkfifo(tree_.path("pipe").c_str(), 0644), 0);
  EXPECT_FALSE(exchange("/pipe").hasHeader("ETag"));
}

// A file replaced by another of the same size and modification time (cp -p,
// rsync -t, touch -r): the old tag no longer matches, so a resumed download
// starts over instead of joining the old bytes to the new.
TEST_F(DownloadTest, SameTimeReplacementChangesTheTag) {
  const std::string v1(12000, '1'), v2(12000, '2');
  tree_.write("r.bin", v1);
  setModified(tree_.path("r.bin"), kModified, 123456789);
  const RawResponse first = exchange("/r.bin");
  ASSERT_EQ(first.status, 200);
  const std::string oldTag = first.header("ETag");
  tree_.write("r.new", v2);
  setModified(tree_.path("r.new"), kModified, 123456789);
  ASSERT_EQ(::rename(tree_.path("r.new").c_str(), tree_.path("r.bin").c_str()), 0);

  const RawResponse resumed = exchange("/r.bin", "Range: bytes=5000-\r\nIf-Range: " + oldTag + "\r\n");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, v2);
  EXPECT_EQ(resumed.header("Last-Modified"), first.header("Last-Modified"));
  EXPECT_NE(resumed.header("ETag"), oldTag);
  EXPECT_EQ(exchange("/r.bin", "If-None-Match: " + oldTag + "\r\n").status, 200);
  EXPECT_EQ(exchange("/r.bin", "If-Match: " + oldTag + "\r\n").status, 412);
  // The new tag works as the old one did.
  const std::string newTag = resumed.header("ETag");
  const RawResponse again = exchange("/r.bin", "Range: bytes=5000-\r\nIf-Range: " + newTag + "\r\n");
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.header("Content-Range"), "bytes 5000-11999/12000");
  EXPECT_EQ(again.body, v2.substr(5000));
}

// Rewritten in place within the same second, and even with the old
// modification time put back (cp -p over the file): another tag.
TEST_F(DownloadTest, SameSecondRewriteInPlaceChangesTheTag) {
  tree_.write("w.bin", std::string(12000, 'a'));
  setModified(tree_.path("w.bin"), kModified, 100);
  const std::string oldTag = exchange("/w.bin").header("ETag");
  for (const long nanoseconds : {200L, 100L}) {
    tree_.write("w.bin", std::string(12000, 'b'));  // the same inode, truncated and written
    setModified(tree_.path("w.bin"), kModified, nanoseconds);
    const RawResponse r = exchange("/w.bin", "Range: bytes=5000-\r\nIf-Range: " + oldTag + "\r\n");
    EXPECT_EQ(r.status, 200) << nanoseconds;
    EXPECT_EQ(r.body, std::string(12000, 'b')) << nanoseconds;
    EXPECT_NE(r.header("ETag"), oldTag) << nanoseconds;
    EXPECT_EQ(r.header("Last-Modified"), kLastModified) << nanoseconds;
    EXPECT_EQ(exchange("/w.bin", "If-Match: " + oldTag + "\r\n").status, 412) << nanoseconds;
    EXPECT_EQ(exchange("/w.bin", "If-None-Match: " + oldTag + "\r\n").status, 200) << nanoseconds;
  }
}

struct ValidatorCase {
  std::string name;
  std::string headers;  // "{tag}" and "{weak}" stand for the file's tag, strong and weak
  int status;
};
class ValidatorTest : public DownloadTest, public ::testing::WithParamInterface<ValidatorCase> {};

TEST_P(ValidatorTest, Answers) {
  const auto& c = GetParam();
  const std::string tag = tagOf("twelve.bin");
  std::string headers = c.headers;
  for (const auto& [hole, value] : {std::pair<std::string, std::string>{"{tag}", tag}, std::pair<std::string, std::string>{"{weak}", "W/" + tag}})
    for (std::size_t at; (at = headers.find(hole)) != std::string::npos;) headers.replace(at, hole.size(), value);
  const RawResponse r = exchange("/twelve.bin", headers);
  EXPECT_EQ(r.status, c.status) << headers;
  EXPECT_EQ(r.header("ETag"), tag);
  if (c.status == 206) {
    EXPECT_EQ(r.body, "2345");
  }
  if (c.status == 200) {
    EXPECT_EQ(r.body, "0123456789ab");
  }
  if (c.status == 304) {
    EXPECT_EQ(r.body, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, ValidatorTest,
    ::testing::Values(
        ValidatorCase{"IfRangeSameTag", "Range: bytes=2-5\r\nIf-Range: {tag}\r\n", 206},
        ValidatorCase{"IfRangeWeakFormOfTag", "Range: bytes=2-5\r\nIf-Range: {weak}\r\n", 200},
        ValidatorCase{"IfRangeOtherTag", "Range: bytes=2-5\r\nIf-Range: \"other\"\r\n", 200},
        ValidatorCase{"IfRangeSameOldDate", "Range: bytes=2-5\r\nIf-Range: " + kLastModified + "\r\n", 206},
        ValidatorCase{"NoneMatchSameTag", "If-None-Match: {tag}\r\n", 304},
        ValidatorCase{"NoneMatchWeakFormOfTag", "If-None-Match: {weak}\r\n", 304},
        ValidatorCase{"NoneMatchTagInList", "If-None-Match: \"x\", {tag}\r\n", 304},
        ValidatorCase{"NoneMatchOtherTagIgnoresModifiedSince",
                      "If-None-Match: \"x\"\r\nIf-Modified-Since: " + kLastModified + "\r\n", 200},
        ValidatorCase{"MatchSameTag", "If-Match: {tag}\r\n", 200},
        ValidatorCase{"MatchSameTagWithRange", "If-Match: {tag}\r\nRange: bytes=2-5\r\n", 206},
        ValidatorCase{"MatchWeakFormOfTag", "If-Match: {weak}\r\n", 412},
        ValidatorCase{"MatchSameTagBeatsOldUnmodifiedSince",
                      "If-Match: {tag}\r\nIf-Unmodified-Since: Mon, 04 Mar 2024 00:00:00 GMT\r\n", 200},
        ValidatorCase{"MatchSameTagThenNoneMatchSameTag", "If-Match: {tag}\r\nIf-None-Match: {tag}\r\n", 304}),
    [](const auto& p) { return p.param.name; });

// A date names one version only when that version's second was over before
// the reply: a file modified within the reply's second (here: dated ahead of
// the clock) has its range refused under If-Range with that date.
TEST_F(DownloadTest, IfRangeDateOfAFileNotYetOneSecondOldSendsWhole) {
  tree_.write("fresh.bin", "0123456789");
  const std::int64_t ahead = base::currentUnixSeconds() + 30;
  setModified(tree_.path("fresh.bin"), ahead, 0);
  const std::string date = base::formatHttpDate(ahead);
  const RawResponse r = exchange("/fresh.bin", "Range: bytes=2-3\r\nIf-Range: " + date + "\r\n");
  EXPECT_EQ(r.header("Last-Modified"), date);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  // The same file with its date a second behind the clock has its range honoured.
  const std::int64_t behind = base::currentUnixSeconds() - 2;
  setModified(tree_.path("fresh.bin"), behind, 0);
  const RawResponse old =
      exchange("/fresh.bin", "Range: bytes=2-3\r\nIf-Range: " + base::formatHttpDate(behind) + "\r\n");
  EXPECT_EQ(old.status, 206);
  EXPECT_EQ(old.body, "23");
}

TEST_F(DownloadTest, ModifiedSinceTheLastModifiedJustReceivedGives304) {
  const RawResponse first = exchange("/hundred.bin");
  ASSERT_EQ(first.status, 200);
  const RawResponse again = exchange("/hundred.bin", "If-Modified-Since: " + first.header("Last-Modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.hasHeader("Content-Type"));
  EXPECT_FALSE(again.hasHeader("Content-Length"));
  EXPECT_EQ(again.header("Last-Modified"), first.header("Last-Modified"));
}

TEST_F(DownloadTest, EpochFileKeepsLastModifiedAndIgnoresDateConditions) {
  tree_.write("old.txt", "ancient");
  setModified(tree_.path("old.txt"), 0);
  for (const std::string& headers :
       {std::string("If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"),
        std::string("If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"),
        std::string("If-Unmodified-Since: Wed, 31 Dec 1969 00:00:00 GMT\r\n")}) {
    const RawResponse r = exchange("/old.txt", headers);
    EXPECT_EQ(r.status, 200) << headers;
    EXPECT_EQ(r.headerCount("Last-Modified"), 1) << headers;
    EXPECT_EQ(r.header("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT") << headers;
    EXPECT_EQ(r.body, "ancient") << headers;
  }
  // Entity-tag conditions still count.
  EXPECT_EQ(exchange("/old.txt", "If-None-Match: *\r\n").status, 304);
}

// ---------------------------------------------------------------- ranges

struct RangeCase {
  std::string name, path, headers;
  int status;
  std::string contentRange, body;
};
class RangeTest : public DownloadTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTest, Answers) {
  const auto& c = GetParam();
  const RawResponse r = exchange(c.path, c.headers);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Content-Range"), c.contentRange);
  EXPECT_EQ(r.hasHeader("Content-Range"), !c.contentRange.empty());
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  if (c.status == 416) {
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.hasHeader("Accept-Ranges"));
  } else {
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  }
}

const std::string kHundred = hundredBytes();

INSTANTIATE_TEST_SUITE_P(
    All, RangeTest,
    ::testing::Values(
        RangeCase{"FirstByte", "/hundred.bin", "Range: bytes=0-0\r\n", 206, "bytes 0-0/100", "A"},
        RangeCase{"SuffixBeyondSize", "/hundred.bin", "Range: bytes=-500\r\n", 206, "bytes 0-99/100", kHundred},
        RangeCase{"Suffix", "/hundred.bin", "Range: bytes=-3\r\n", 206, "bytes 97-99/100", kHundred.substr(97)},
        RangeCase{"Middle", "/hundred.bin", "Range: bytes=26-28\r\n", 206, "bytes 26-28/100", "ABC"},
        RangeCase{"OpenEnded", "/hundred.bin", "Range: bytes=98-\r\n", 206, "bytes 98-99/100", kHundred.substr(98)},
        RangeCase{"StartAtSize", "/hundred.bin", "Range: bytes=100-\r\n", 416, "bytes */100",
                  "invalid range: failed to overlap\n"},
        RangeCase{"Garbage", "/hundred.bin", "Range: garbage\r\n", 416, "", "invalid range\n"},
        RangeCase{"LastBeforeFirst", "/hundred.bin", "Range: bytes=9-1\r\n", 416, "", "invalid range\n"},
        RangeCase{"SumBeyondSizeSendsWhole", "/twelve.bin", "Range: bytes=0-10,5-15\r\n", 200, "", "0123456789ab"},
        RangeCase{"OnlyEmptySpecsSendsWhole", "/twelve.bin", "Range: bytes= , \r\n", 200, "", "0123456789ab"},
        RangeCase{"IfRangeEntityTagSendsWhole", "/twelve.bin", "Range: bytes=0-0\r\nIf-Range: \"v1\"\r\n", 200, "",
                  "0123456789ab"},
        RangeCase{"IfRangeOtherDateSendsWhole", "/twelve.bin",
                  "Range: bytes=0-0\r\nIf-Range: Wed, 06 Mar 2024 00:00:00 GMT\r\n", 200, "", "0123456789ab"},
        RangeCase{"IfRangeSameDateHonoured", "/twelve.bin", "Range: bytes=0-0\r\nIf-Range: " + kLastModified + "\r\n",
                  206, "bytes 0-0/12", "0"},
        RangeCase{"EmptyFileWhole", "/empty.bin", "", 200, "", ""},
        RangeCase{"EmptyFileFirstByte", "/empty.bin", "Range: bytes=0-0\r\n", 416, "bytes */0",
                  "invalid range: failed to overlap\n"},
        RangeCase{"EmptyFileSuffix", "/empty.bin", "Range: bytes=-5\r\n", 416, "bytes */0",
                  "invalid range: failed to overlap\n"}),
    [](const auto& p) { return p.param.name; });

struct Part {
  std::string contentRange, contentType, bytes;
};

// Splits a multipart/byteranges body into its parts; fails the test when the
// framing is off anywhere.
std::vector<Part> parseByteranges(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = 0;
  while (true) {
    EXPECT_EQ(body.compare(at, delimiter.size(), delimiter), 0) << "delimiter expected at " << at;
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    at += 2;
    const auto headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "part head never ends";
      return parts;
    }
    Part p;
    const std::string head = body.substr(at, headEnd - at);
    std::smatch m;
    if (!std::regex_match(head, m, std::regex("Content-Range: (.*)\r\nContent-Type: (.*)"))) {
      ADD_FAILURE() << "part head: " << head;
      return parts;
    }
    p.contentRange = m[1];
    p.contentType = m[2];
    at = headEnd + 4;
    std::smatch rm;
    if (!std::regex_match(p.contentRange, rm, std::regex(R"(bytes (\d+)-(\d+)/(\d+))"))) {
      ADD_FAILURE() << "Content-Range: " << p.contentRange;
      return parts;
    }
    const std::size_t n = std::stoul(rm[2]) - std::stoul(rm[1]) + 1;
    p.bytes = body.substr(at, n);
    at += n;
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0) << "CR LF after part bytes";
    at += 2;
    parts.push_back(std::move(p));
    if (parts.size() > 100) return parts;
  }
}

TEST_F(DownloadTest, SeveralRangesComeAsMultipartByteranges) {
  tree_.write("page.html", kHundred);
  const RawResponse r = exchange("/page.html", "Range: bytes=90-94, 0-1,-3,0-1\r\n");
  ASSERT_EQ(r.status, 206);
  std::smatch m;
  const std::string type = r.header("Content-Type");
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
  const std::string boundary = m[1];
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.hasHeader("Content-Range"));
  const auto parts = parseByteranges(r.body, boundary);
  ASSERT_EQ(parts.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {{"bytes 90-94/100", kHundred.substr(90, 5)},
                                                                 {"bytes 0-1/100", "AB"},
                                                                 {"bytes 97-99/100", kHundred.substr(97)},
                                                                 {"bytes 0-1/100", "AB"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].contentRange, want[i].first) << i;
    EXPECT_EQ(parts[i].contentType, "text/html; charset=utf-8") << i;
    EXPECT_EQ(parts[i].bytes, want[i].second) << i;
  }
  // The boundary is drawn anew for every reply.
  const RawResponse again = exchange("/page.html", "Range: bytes=0-0,2-2\r\n");
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.header("Content-Type").find(boundary), std::string::npos);
}

TEST_F(DownloadTest, SparseFileOfTwoGibibytesServesRangeNearItsEnd) {
  constexpr std::int64_t kSize = 2147483648LL;
  const std::string path = tree_.path("big.bin");
  tree_.write("big.bin", "");
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_EQ(::pwrite(fd, "tail-bytes", 10, kSize - 10), 10);
    ::close(fd);
  }
  const RawResponse r = exchange("/big.bin", "Range: bytes=2147483638-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 2147483638-2147483647/2147483648");
  EXPECT_EQ(r.body, "tail-bytes");
  const RawResponse suffix = exchange("/big.bin", "Range: bytes=-4\r\n");
  EXPECT_EQ(suffix.header("Content-Range"), "bytes 2147483644-2147483647/2147483648");
  EXPECT_EQ(suffix.body, "ytes");
  const RawResponse beyond = exchange("/big.bin", "Range: bytes=2147483648-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */2147483648");
}

// ---------------------------------------------------------------- going away

TEST_F(DownloadTest, ClientLeavingMidBodyClosesTheFileAndLaterRequestsSucceed) {
  const std::string path = tree_.path("large.bin");
  tree_.write("large.bin", "");
  ASSERT_EQ(::truncate(path.c_str(), 256LL << 20), 0);
  ASSERT_EQ(descriptorsOpenOn(path), 0);
  {
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.send(get("/large.bin")));
    const std::string head = conn.readUntil("\r\n\r\n");
    ASSERT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head;
    EXPECT_EQ(descriptorsOpenOn(path), 1);  // the copy is under way
  }  // the client goes away with most of the body unread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (descriptorsOpenOn(path) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(descriptorsOpenOn(path), 0);
  const RawResponse r = exchange("/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

// The program's own router and dispatcher lead a GET for a file here.
// What was opened decides: a directory met where a file was (it took the
// file's place after the path was looked at) is no file, and never gets a
// length measured on it.
TEST(DownloadOpenedObject, DirectoryOpenedInPlaceOfAFileIs404WithoutALength) {
  ::signal(SIGPIPE, SIG_IGN);
  TempTree tree;
  tree.mkdir("was-a-file");
  tree.write("was-a-file/inside.txt", "x");
  TestServer server;
  server.start(fastSettings(), [&tree](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    const std::string path = tree.path() + req.path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0) ::fstat(fd, &st);
    co_await browse::serveOpenFile(w, req, path, fd, st);
    if (fd >= 0) ::close(fd);
  });
  const RawResponse r = rawExchange(server.port(), get("/was-a-file"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.hasHeader("ETag"));
  EXPECT_FALSE(r.hasHeader("Accept-Ranges"));
  EXPECT_FALSE(r.hasHeader("Last-Modified"));
}

// A character device is no file to send either: refused like a FIFO.
TEST(DownloadOpenedObject, DeviceIsRefusedLikeAFifo) {
  ::signal(SIGPIPE, SIG_IGN);
  TempTree tree;
  tree.symlink("/dev/zero", "zero");
  TestServer server;
  server.start(fastSettings(), downloadHandler(tree.path()));
  const RawResponse r = rawExchange(server.port(), get("/zero"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "seeker can't seek\n");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.hasHeader("ETag"));
}

TEST(DownloadThroughTheProgram, RangeOfAFileUnderASubdirectory) {
  ::signal(SIGPIPE, SIG_IGN);
  TempTree tree;
  tree.write("子目录/photo.PNG", "0123456789");
  TestServer server;
  server.start(fastSettings(), appHandler(tree.path()));
  const RawResponse r =
      rawExchange(server.port(), get("/%E5%AD%90%E7%9B%AE%E5%BD%95/photo.PNG", "Range: bytes=2-4\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(r.body, "234");
}

// ---------------------------------------------------------------- permissions

// Runs a download server as the user nobody in a child process (root reads
// every file, so only another user sees a permission failure) and returns its
// port through a pipe.
class UnprivilegedServer {
 public:
  explicit UnprivilegedServer(const std::string& baseDir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      http::Settings settings = fastSettings();
      http::Server server(settings, downloadHandler(baseDir));
      if (!server.listen()) ::_exit(4);
      const unsigned short port = server.localPort();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(5);
      ::close(fds[1]);
      server.serve();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~UnprivilegedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

TEST(DownloadPermission, UnreadableFileIsPlain500) {
  TempTree tree;
  tree.write("secret.txt", "secret");
  tree.write("open.txt", "open");
  ASSERT_EQ(::chmod(tree.path("secret.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("secret.txt").c_str(), &st), 0);  // the metadata read still succeeds

  auto check = [](unsigned short port) {
    const RawResponse denied = rawExchange(port, get("/secret.txt"));
    EXPECT_EQ(denied.status, 500);
    EXPECT_EQ(denied.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(denied.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(denied.body, "无法访问文件\n");
    EXPECT_FALSE(denied.hasHeader("Last-Modified"));
    const RawResponse allowed = rawExchange(port, get("/open.txt"));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, "open");
  };
  if (::geteuid() != 0) {
    TestServer server;
    server.start(fastSettings(), downloadHandler(tree.path()));
    check(server.port());
    return;
  }
  // The temporary tree must be reachable by the other user on the way down.
  for (std::string dir = tree.path(); dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
    struct stat ds {};
    ASSERT_EQ(::stat(dir.c_str(), &ds), 0);
    if ((ds.st_mode & S_IXOTH) == 0) GTEST_SKIP() << dir << " cannot be entered by another user";
    if (dir.rfind('/') == 0) break;
  }
  UnprivilegedServer server(tree.path());
  ASSERT_NE(server.port(), 0) << "the child server as nobody did not start";
  check(server.port());
}

}  // namespace
}  // namespace mossgate::testing
