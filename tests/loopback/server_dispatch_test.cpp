// The request handler behind the real router, over a real socket: which
// methods it admits, how a GET's path is mapped into the tree, and what each
// failure answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "server/dispatch.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate {
namespace {

using ::mossgate::testing::PrintTo;

using testing::RawResponse;
using testing::TempTree;
using testing::TestServer;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("hello.txt", "hi");
    tree_.write("notes.txt", "notes");
    tree_.write(".hidden", "secret-but-served");
    tree_.write("docs/a.txt", "in docs");
    tree_.write("upload-progress", "never downloadable at the root");
    tree_.write("docs/upload-progress", "served in a subdirectory");
    tree_.write("缺 失/x.txt", "x");
    outside_.write("far.txt", "from outside");
    tree_.symlink(outside_.path(), "outlink");
    server_.start(testing::fastSettings(), testing::appHandler(tree_.path()));
  }
  RawResponse exchange(std::string_view bytes, bool head = false) {
    return testing::rawExchange(server_.port(), bytes, head);
  }

  TempTree tree_;
  TempTree outside_;
  TestServer server_;
};

// ---------------------------------------------------------------- methods

struct MethodCase {
  std::string_view name;
  std::string_view method;
};

class RefusedMethodTest : public DispatchTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(RefusedMethodTest, PlainText405NamingTheAllowedMethods) {
  const auto& c = GetParam();
  const RawResponse r = exchange(get("/hello.txt", c.method));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Content-Type"), kPlainText);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(r.body, "方法不允许\n");
}

INSTANTIATE_TEST_SUITE_P(All, RefusedMethodTest,
                         ::testing::Values(MethodCase{"LowerCaseHead", "head"}, MethodCase{"Delete", "DELETE"},
                                           MethodCase{"Put", "PUT"}, MethodCase{"LowerCaseGet", "get"},
                                           MethodCase{"MixedCaseGet", "Get"}, MethodCase{"LowerCasePost", "post"},
                                           MethodCase{"Options", "OPTIONS"}, MethodCase{"Patch", "PATCH"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DispatchTest, OptionsOnADirectoryIsRefusedToo) {
  const RawResponse r = exchange(get("/docs/", "OPTIONS"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(r.body, "方法不允许\n");
}

// ---------------------------------------------------------------- HEAD

// HEAD is answered as GET would be: the same status and fields (Date aside),
// no body bytes, and the connection stays in step for the next request.
struct HeadCase {
  std::string_view name;
  std::string_view target;
  std::string_view extra;  // more header lines; "{mtime}" stands for the file's Last-Modified
  int status;
};

class HeadTest : public DispatchTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadTest, SameFieldsAsGetWithoutTheBody) {
  const auto& c = GetParam();
  std::string extra(c.extra);
  if (const auto at = extra.find("{mtime}"); at != std::string::npos)
    extra.replace(at, 7, exchange(get("/notes.txt")).header("Last-Modified"));
  const auto request = [&](std::string_view method) {
    return std::string(method) + " " + std::string(c.target) + " HTTP/1.1\r\nHost: t\r\n" + extra;
  };
  const RawResponse viaGet = exchange(request("GET") + "Connection: close\r\n\r\n");
  ASSERT_EQ(viaGet.status, c.status) << viaGet.raw;

  testing::RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send(request("HEAD") + "\r\n" + get("/hello.txt")));
  const RawResponse viaHead = conn.readResponse(true);
  EXPECT_EQ(viaHead.statusLine, viaGet.statusLine);
  EXPECT_EQ(viaHead.body, "");
  // Date differs by the second, and a multipart reply's boundary is new each time.
  auto withoutDate = [](std::vector<std::pair<std::string, std::string>> fields) {
    std::erase_if(fields, [](const auto& f) { return f.first == "Date" || f.first == "Connection"; });
    for (auto& [name, value] : fields)
      if (const auto at = value.find("boundary="); at != std::string::npos) value.resize(at);
    return fields;
  };
  EXPECT_EQ(withoutDate(viaHead.headers), withoutDate(viaGet.headers));
  // No body byte came between the HEAD reply and the next one.
  const RawResponse next = conn.readResponse();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "hi");
}

INSTANTIATE_TEST_SUITE_P(
    All, HeadTest,
    ::testing::Values(HeadCase{"File", "/notes.txt", "", 200},
                      HeadCase{"Range", "/notes.txt", "Range: bytes=1-3\r\n", 206},
                      HeadCase{"MultipleRanges", "/notes.txt", "Range: bytes=0-0,2-3\r\n", 206},
                      HeadCase{"RangeNotSatisfiable", "/notes.txt", "Range: bytes=50-\r\n", 416},
                      HeadCase{"NotModified", "/notes.txt", "If-Modified-Since: {mtime}\r\n", 304},
                      HeadCase{"PreconditionFailed", "/notes.txt", "If-Match: \"x\"\r\n", 412},
                      HeadCase{"Directory", "/docs/", "", 200},
                      HeadCase{"Root", "/", "", 200},
                      HeadCase{"Missing", "/missing.txt", "", 404},
                      HeadCase{"ThroughAFile", "/notes.txt/more", "", 500}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DispatchTest, HeadOfAFileCarriesWhatMirroringClientsRead) {
  const RawResponse r = exchange(get("/notes.txt", "HEAD"), /*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header("Last-Modified").empty());
  EXPECT_FALSE(r.header("Content-Type").empty());
  EXPECT_EQ(r.body, "");
}

// ---------------------------------------------------------------- GET

struct ServedCase {
  std::string_view name;
  std::string_view target;
  std::string_view body;
};

class ServedFileTest : public DispatchTest, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(ServedFileTest, Served) {
  const auto& c = GetParam();
  const RawResponse r = exchange(get(c.target));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    All, ServedFileTest,
    ::testing::Values(ServedCase{"File", "/hello.txt", "hi"},
                      ServedCase{"QueryIgnored", "/hello.txt?x=1", "hi"},
                      ServedCase{"QueryThatLooksLikeAPath", "/hello.txt?/../notes.txt", "hi"},
                      ServedCase{"DotFileServedDirectly", "/.hidden", "secret-but-served"},
                      ServedCase{"Nested", "/docs/a.txt", "in docs"},
                      ServedCase{"PercentEscaped", "/%68ello.txt", "hi"},
                      ServedCase{"EscapedSpaceAndUnicode", "/%E7%BC%BA%20%E5%A4%B1/x.txt", "x"},
                      ServedCase{"ThroughLinkOutOfTree", "/outlink/far.txt", "from outside"},
                      ServedCase{"UploadProgressNameBelowRoot", "/docs/upload-progress", "served in a subdirectory"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DispatchTest, DirectoryGetsThePage) {
  const RawResponse root = exchange(get("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), kHtml);
  EXPECT_NE(root.body.find("hello.txt"), std::string::npos);
  EXPECT_EQ(root.body.find(".hidden"), std::string::npos) << "dot files are not listed";

  const RawResponse docs = exchange(get("/docs"));
  EXPECT_EQ(docs.status, 200);
  EXPECT_NE(docs.body.find("a.txt"), std::string::npos);
  // The query plays no part: the same page.
  const RawResponse withQuery = exchange(get("/docs?x=1"));
  EXPECT_EQ(withQuery.status, 200);
  EXPECT_EQ(withQuery.body, docs.body);
}

// Only a file's own replies carry an entity tag.
TEST_F(DispatchTest, DirectoryAndErrorPagesCarryNoEntityTag) {
  EXPECT_FALSE(exchange(get("/")).hasHeader("ETag"));
  EXPECT_FALSE(exchange(get("/docs/")).hasHeader("ETag"));
  const RawResponse missing = exchange(get("/missing.txt"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.hasHeader("ETag"));
  EXPECT_EQ(exchange(get("/notes.txt", "OPTIONS")).hasHeader("ETag"), false);
  const RawResponse file = exchange(get("/notes.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.headerCount("ETag"), 1);
}

// A name that turns from a file into a directory and back while it is being
// asked for: every reply is whole and says what it is, the file with its own
// length, the directory as its page, or not found; never a file's reply with
// a length measured on a directory.
TEST_F(DispatchTest, FileTurningIntoADirectoryIsNeverSentWithABogusLength) {
  const std::string content(1000, 'f');
  tree_.write("flip.file", content);
  tree_.mkdir("flip.dir");
  const std::string flip = tree_.path("flip"), file = tree_.path("flip.file"), dir = tree_.path("flip.dir");
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done) {
      ::rename(file.c_str(), flip.c_str());
      ::rename(flip.c_str(), file.c_str());
      ::rename(dir.c_str(), flip.c_str());
      ::rename(flip.c_str(), dir.c_str());
    }
  });
  int files = 0, pages = 0, missing = 0;  // missing: not found, or the directory gone before it was read
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    const RawResponse r = exchange(get("/flip"));
    ASSERT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << r.statusLine;
    if (r.status == 200 && r.header("Content-Type") == kHtml) {
      ++pages;
    } else if (r.status == 200) {
      ++files;
      ASSERT_EQ(r.body, content);
    } else if (r.status == 500) {
      // A directory gone between its stat and its reading: its own failure.
      ASSERT_NE(r.body.find("读取目录失败"), std::string::npos) << r.raw;
      ++missing;
    } else {
      ASSERT_EQ(r.status, 404) << r.raw;
      ++missing;
    }
  }
  done = true;
  flipper.join();
  std::printf("[figure] file-to-directory race: %d files, %d pages, %d not found or gone\n", files, pages, missing);
  EXPECT_GT(files + pages, 0);
}

TEST_F(DispatchTest, LinkToDirectoryOutsideIsListed) {
  const RawResponse r = exchange(get("/outlink"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kHtml);
  EXPECT_NE(r.body.find("far.txt"), std::string::npos);
}

struct ErrorPageCase {
  std::string_view name;
  std::string_view target;
  int status;
  std::string_view message;  // "{root}" stands for the served directory
};

class ErrorPageTest : public DispatchTest, public ::testing::WithParamInterface<ErrorPageCase> {};

TEST_P(ErrorPageTest, AnswersWithThePage) {
  const auto& c = GetParam();
  std::string message(c.message);
  if (const auto at = message.find("{root}"); at != std::string::npos) message.replace(at, 6, tree_.path());
  const RawResponse r = exchange(get(c.target));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Content-Type"), kHtml);
  EXPECT_NE(r.body.find(message), std::string::npos) << "want \"" << message << "\" in:\n" << r.body;
}

INSTANTIATE_TEST_SUITE_P(
    All, ErrorPageTest,
    ::testing::Values(
        ErrorPageCase{"Missing", "/missing.txt", 404, "文件未找到: /missing.txt"},
        ErrorPageCase{"MissingShownDecoded", "/%E4%B8%8D%E5%9C%A8.txt", 404, "文件未找到: /不在.txt"},
        ErrorPageCase{"MissingInMissingDirectory", "/no/such/file", 404, "文件未找到: /no/such/file"},
        ErrorPageCase{"MissingWithQuery", "/missing.txt?x=1", 404, "文件未找到: /missing.txt<"},
        ErrorPageCase{"ThroughAFile", "/notes.txt/more", 500,
                      "无法访问文件: stat {root}/notes.txt/more: not a directory"},
        ErrorPageCase{"NulIsInvalidNotCut", "/hello.txt%00.png", 500, "invalid argument"},
        ErrorPageCase{"NulInDirectoryName", "/docs%00/a.txt", 500, "invalid argument"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DispatchTest, NulPathNeverServesTheFileBeforeIt) {
  const RawResponse r = exchange(get("/hello.txt%00"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body, "hi");
  EXPECT_NE(r.body.find("无法访问文件: stat " + tree_.path() + "/hello.txt"), std::string::npos) << r.body;
  // The message names the whole path, not the part before the NUL.
  EXPECT_EQ(r.body.find(tree_.path() + "/hello.txt: "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(": invalid argument"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------- POST and routes

TEST_F(DispatchTest, PostGoesToTheUploadHandlerWhateverThePath) {
  for (const std::string_view target : {"/hello.txt", "/does/not/exist", "/hello.txt%00"}) {
    const RawResponse r = exchange(std::string("POST ") + std::string(target) +
                                   " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.header("Content-Type"), kHtml) << target;
    EXPECT_NE(r.body.find("上传失败：目标路径不是目录"), std::string::npos) << target;
  }
}

TEST_F(DispatchTest, ProgressEndpointOwnsOnlyItsExactPath) {
  const RawResponse noId = exchange(get("/upload-progress"));
  EXPECT_EQ(noId.status, 400);
  EXPECT_EQ(noId.body, "缺少进度ID\n");
  const RawResponse unknown = exchange(get("/upload-progress?id=nope"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "未找到上传进度\n");
  // Below it, the request handler answers.
  const RawResponse below = exchange(get("/upload-progress/x"));
  EXPECT_EQ(below.status, 500);
  EXPECT_NE(below.body.find("not a directory"), std::string::npos);
}

// ---------------------------------------------------------------- containment

TEST(DispatchContainmentTest, UncleanBaseRefusesEveryGet) {
  TempTree tree;
  tree.write("data/a.txt", "a");
  TestServer testServer;
  // A base that is not in clean form never prefixes the cleaned join.
  testServer.start(testing::fastSettings(), server::makeHandler(tree.path() + "/data/../data", testing::progressRegistry()));
  for (const std::string_view target : {"/", "/a.txt", "/missing"}) {
    const RawResponse r = testing::rawExchange(testServer.port(), get(target));
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.header("Content-Type"), kPlainText);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "禁止访问\n");
  }
  // A method refusal comes before the path work; HEAD goes the way of GET.
  EXPECT_EQ(testing::rawExchange(testServer.port(), get("/a.txt", "DELETE")).status, 405);
  EXPECT_EQ(testing::rawExchange(testServer.port(), get("/a.txt", "HEAD"), true).status, 403);
}

TEST(DispatchContainmentTest, CleanBaseServesTheSameTree) {
  TempTree tree;
  tree.write("data/a.txt", "a");
  TestServer testServer;
  testServer.start(testing::fastSettings(), server::makeHandler(tree.path() + "/data", testing::progressRegistry()));
  const RawResponse r = testing::rawExchange(testServer.port(), get("/a.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a");
}

}  // namespace
}  // namespace mossgate
