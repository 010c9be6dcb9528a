// Uploads over a real socket through the program's router: what is stored,
// what every failure answers, and that a failed upload never harms the file
// it would have replaced.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/case_printer.h"
#include "support/test_support.h"
#include "upload/progress.h"
#include "upload/upload_handler.h"

namespace mossgate {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::rawExchange;
using testing::TempTree;
using testing::TestServer;

// The dashes belong to the boundary itself. A delimiter line in the body puts two more in front,
// as MalformedBody does by hand.
constexpr std::string_view kBoundary = "----WebKitFormBoundaryQ1w2E3";

const testing::MultipartForm kForm{kBoundary};

// Ends without the closing delimiter, so a test can put several parts in a row before closing(),
// or leave it off or cut the part to get a broken body.
std::string filePart(std::string_view fileName, std::string_view content) {
  return kForm.part(testing::fileDisposition(fileName), content);
}
std::string closing() { return kForm.closing(); }

// Content-Length is the size of body unless declared gives another. A body that was cut before the
// call is therefore a complete HTTP request whose fault lies only in the multipart text, while
// cutting the returned string breaks off the request itself.
std::string post(std::string_view target, std::string_view body, std::string_view contentType = kForm.contentType(),
                 std::optional<std::size_t> declared = std::nullopt) {
  return testing::postHead(target, contentType, declared.value_or(body.size()), testing::ConnectionHeader::Close) +
         std::string(body);
}

// An unreadable file gives an empty string, so the tests compare with non-empty content to tell a
// kept file from a lost one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// lstat does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
// a.txt holds known old content so that failed uploads can be checked against it, and docs is an
// empty target directory. tree_ is declared first so that it outlives the server.
class UploadLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("a.txt", "old content");
    tree_.mkdir("docs");
    server_.start(testing::fastSettings(), testing::appHandler(tree_.path()));
  }
  // Reads the registry that the handler from testing::appHandler writes to. The fixture does not
  // clear it between tests, so each test must use a progressId of its own or it could find another
  // test's record.
  std::optional<upload::UploadProgress> record(const std::string& id) {
    return testing::progressRegistry().snapshot(id);
  }
  TempTree tree_;
  TestServer server_;
};

// A plain field stands before the file part and must be passed over, and the directory in
// "x/report.pdf" must be dropped from the stored name.
TEST_F(UploadLoopbackTest, StoresTheFileAndRedirectsToTheDirectory) {
  const std::string body =
      kForm.part("form-data; name=\"comment\"", "hello") + filePart("x/report.pdf", "%PDF bytes") + closing();
  const RawResponse r = rawExchange(server_.port(), post("/docs/?progressId=lb-ok", body));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/docs/");
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(readFile(tree_.path("docs/report.pdf")), "%PDF bytes");
  // The exact listing matters: it would also show a temporary file left beside the result.
  EXPECT_EQ(testing::directoryNames(tree_.path("docs")), std::vector<std::string>{"report.pdf"});
  const auto rec = record("lb-ok");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->FileName, "report.pdf");
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Percent, 100);
  // "%PDF bytes" is 10 bytes long. The counts cover the file's content alone, not the comment
  // field, the part headers or the boundaries around it.
  EXPECT_EQ(rec->Current, 10);
  EXPECT_EQ(rec->Total, 10);
}

// The request escapes the directory in upper case and the answer has it in lower case (%E6 becomes
// %e6), so Location is written anew from the decoded path and is not an echo of the target.
TEST_F(UploadLoopbackTest, LocationOfANonAsciiDirectoryIsLowerCaseEscaped) {
  tree_.mkdir("文档");
  const RawResponse r =
      rawExchange(server_.port(), post("/%E6%96%87%E6%A1%A3/", filePart("b.txt", "b") + closing()));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/%e6%96%87%e6%a1%a3/");
  EXPECT_EQ(readFile(tree_.path("文档/b.txt")), "b");
}

// One failing request and its expected answer. recordError is only a prefix of the recorded text;
// left empty, it says that no finished record with an error may exist.
struct WireFailure {
  std::string name;
  std::string request;
  int status;
  std::string message;  // as it stands in the page
  std::string recordError;  // the record under "lb-fail", when one is made
};
class UploadWireFailureTest : public UploadLoopbackTest, public ::testing::WithParamInterface<WireFailure> {};

// Besides the answer, each case checks the tree: a.txt keeps its old content and no extra name
// appears, not even a temporary one.
TEST_P(UploadWireFailureTest, AnswersTheErrorPage) {
  const auto& c = GetParam();
  const RawResponse r = rawExchange(server_.port(), c.request);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  EXPECT_EQ(readFile(tree_.path("a.txt")), "old content");
  EXPECT_EQ(testing::directoryNames(tree_.path()), (std::vector<std::string>{"a.txt", "docs"}));
  // The id is rebuilt from the case name, so the name passed to failTarget must be the same as the
  // case's. With a mismatch the lookup finds nothing, and a case with an empty recordError would
  // pass without testing anything.
  const auto rec = record("lb-fail-" + c.name);
  // For an empty recordError, no record at all, an unfinished one and one finished without an
  // error all pass; only a completed record with an error fails.
  if (c.recordError.empty()) {
    EXPECT_FALSE(rec && rec->Complete && !rec->Error.empty());
  } else {
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->Complete);
    EXPECT_EQ(rec->Error.substr(0, c.recordError.size()), c.recordError);
  }
}

std::string failTarget(std::string_view path, std::string_view name) {
  return std::string(path) + "?progressId=lb-fail-" + std::string(name);
}

// A wrong target, form type or file name answers 400; a fault in the multipart body or in creating
// or saving the file answers 500. The name "//" is not rejected as invalid like ".." but fails at
// the open. NulName gives the length 6 explicitly, since a string built from the bare literal
// would stop at the NUL. CutInsidePart sends a Content-Length that fits the shortened body, so the
// failure is found by the multipart reader and not by a lost connection.
INSTANTIATE_TEST_SUITE_P(
    All, UploadWireFailureTest,
    ::testing::Values(
        WireFailure{"TargetIsAFile", post(failTarget("/a.txt", "TargetIsAFile"), filePart("b", "b") + closing()), 400,
                    "上传失败：目标路径不是目录", ""},
        WireFailure{"TargetMissing", post(failTarget("/missing/", "TargetMissing"), filePart("b", "b") + closing()), 400,
                    "上传失败：目标路径不是目录", ""},
        WireFailure{"UrlEncoded", post(failTarget("/", "UrlEncoded"), "a=b", "application/x-www-form-urlencoded"), 400,
                    "无法解析上传表单: request Content-Type isn", ""},
        WireFailure{"NoBoundary", post(failTarget("/", "NoBoundary"), "x", "multipart/form-data"), 400,
                    "无法解析上传表单: no multipart boundary param in Content-Type", ""},
        WireFailure{"EmptyBody", post(failTarget("/", "EmptyBody"), ""), 500, "处理上传内容错误: multipart: ", ""},
        WireFailure{"MalformedBody", post(failTarget("/", "MalformedBody"), "--" + std::string(kBoundary) + "\r\nno colon\r\n\r\nx\r\n" + closing()), 500,
                    "处理上传内容错误: multipart: ", ""},
        WireFailure{"DotDotName", post(failTarget("/", "DotDotName"), filePart("..", "x") + closing()), 400,
                    "上传失败：无效文件名", ""},
        WireFailure{"EmptyName", post(failTarget("/", "EmptyName"), filePart("", "x") + closing()), 400,
                    "上传失败：无效文件名", ""},
        WireFailure{"SlashName", post(failTarget("/", "SlashName"), filePart("//", "x") + closing()), 500,
                    "创建文件失败: open ", "创建文件失败: open "},
        WireFailure{"NulName", post(failTarget("/", "NulName"), filePart(std::string("a\0.txt", 6), "x") + closing()), 500,
                    "创建文件失败: open ", "创建文件失败: open "},
        WireFailure{"CutInsidePart", post(failTarget("/", "CutInsidePart"), filePart("a.txt", "new").substr(0, 100) + "--x", "multipart/form-data; boundary=" + std::string(kBoundary)),
                    500, "保存文件失败: multipart: body ended inside a part", "保存文件失败: "}),
    [](const auto& p) { return p.param.name; });

// The wire cases compare only the start of the error; here the whole text is fixed, path and
// system message included. The name "/" leads to the tree's own directory.
TEST_F(UploadLoopbackTest, DirectoryAndNulNamesGiveTheSystemsWords) {
  RawResponse r = rawExchange(server_.port(), post("/?progressId=lb-dir", filePart("/", "x") + closing()));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(record("lb-dir")->Error, "创建文件失败: open " + tree_.path() + ": is a directory");
  r = rawExchange(server_.port(), post("/?progressId=lb-nul", filePart(std::string("a\0b", 3), "x") + closing()));
  EXPECT_EQ(r.status, 500);
  // The name is kept in full in the message, NUL and the "b" after it included, so the expected
  // string must also be built with its length.
  EXPECT_EQ(record("lb-nul")->Error, "创建文件失败: open " + tree_.path() + "/" + std::string("a\0b", 3) + ": invalid argument");
  // A path cut at the NUL would have created a file named "a".
  EXPECT_FALSE(exists(tree_.path("a")));
}

// The sender disappears in the middle of the content of a file that already exists, the case in
// which writing straight into a.txt would destroy it.
TEST_F(UploadLoopbackTest, ConnectionLostMidPartLeavesTheOldFileWhole) {
  const std::string body = filePart("a.txt", std::string(300000, 'n')) + closing();
  RawConnection conn(server_.port());
  // The cut counts from the start of the request, head included. With 300000 bytes of content,
  // 200000 bytes end well inside the file part and short of the declared Content-Length.
  ASSERT_TRUE(conn.send(post("/?progressId=lb-cut", body).substr(0, 200000)));
  // Closes only the sending side: the server sees the end of the input, and the error page can
  // still be read on the same connection.
  conn.shutdownWrite();
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("保存文件失败: "), std::string::npos);
  EXPECT_EQ(readFile(tree_.path("a.txt")), "old content");
  EXPECT_EQ(testing::directoryNames(tree_.path()), (std::vector<std::string>{"a.txt", "docs"}));
  const auto rec = record("lb-cut");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error.rfind("保存文件失败: ", 0), 0u);
  // The count of bytes received before the loss stays in the record after the failure.
  EXPECT_GT(rec->Current, 0);
}

// A second file part is no error: the upload succeeds with the first and says nothing about the
// other.
TEST_F(UploadLoopbackTest, OnlyTheFirstFilePartIsStored) {
  const std::string body = filePart("one.txt", "1") + filePart("two.txt", "2") + closing();
  const RawResponse r = rawExchange(server_.port(), post("/docs/", body));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(testing::directoryNames(tree_.path("docs")), std::vector<std::string>{"one.txt"});
}

// The upload must replace the link itself. Writing through it would change a file outside the
// served tree, which is why the target's content is checked too.
TEST_F(UploadLoopbackTest, SymlinkDestinationIsReplacedAndItsTargetUntouched) {
  TempTree outside;
  outside.write("target.txt", "outside, keep");
  tree_.symlink(outside.path("target.txt"), "docs/link.txt");
  const RawResponse r = rawExchange(server_.port(), post("/docs/", filePart("link.txt", "new bytes") + closing()));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(readFile(outside.path("target.txt")), "outside, keep");
  struct stat st {};
  // lstat is needed here: stat would follow a surviving link and report its target as a regular
  // file, so the check would pass wrongly.
  ASSERT_EQ(::lstat(tree_.path("docs/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(tree_.path("docs/link.txt")), "new bytes");
}

// A POST to a path that needs cleaning is redirected with 308, so the client
// re-sends the body to the clean path and the file arrives.
TEST_F(UploadLoopbackTest, PostToAnUncleanPathIsStoredAfterThe308) {
  const std::string body = filePart("moved.txt", "re-sent bytes") + closing();
  // "/docs//./" cleans to "/docs/", and the query must survive, or the re-sent upload would lose
  // its progress id.
  const RawResponse first = rawExchange(server_.port(), post("/docs//./?progressId=lb-308", body));
  EXPECT_EQ(first.status, 308);
  EXPECT_EQ(first.header("Location"), "/docs/?progressId=lb-308");
  // The redirect must come before any part of the upload is handled: no file and no record after
  // the first POST.
  EXPECT_FALSE(exists(tree_.path("docs/moved.txt")));
  EXPECT_FALSE(record("lb-308"));

  // The test plays the client here and sends the same body again. Location can be used directly as
  // the request target because it is a path with a query and not a full URL.
  const RawResponse second = rawExchange(server_.port(), post(first.header("Location"), body));
  EXPECT_EQ(second.status, 303);
  EXPECT_EQ(second.header("Location"), "/docs/");
  EXPECT_EQ(readFile(tree_.path("docs/moved.txt")), "re-sent bytes");
  ASSERT_TRUE(record("lb-308"));
  EXPECT_EQ(record("lb-308")->Percent, 100);
}

// ---------------------------------------------------------------- cross-site

// Which site's page sent the POST, as the browser tells it: Sec-Fetch-Site
// decides when present, else Origin against Host; with neither (curl,
// scripts) the upload is taken.
struct SiteCase {
  // Becomes part of the test name, the progress id and the uploaded content, so it must be unique
  // and made of letters or digits.
  std::string name;
  std::string secFetchSite;  // empty: absent
  std::string origin;        // empty: absent; "{self}" stands for http://<Host>
  bool stored;
};

class CrossSiteUploadTest : public UploadLoopbackTest, public ::testing::WithParamInterface<SiteCase> {};

TEST_P(CrossSiteUploadTest, StoredOrRefused) {
  const auto& c = GetParam();
  // Uses the server's real port, known only once it runs; that is why the cases carry "{self}" and
  // the origin is filled in here.
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  std::string fields = "Host: " + host + "\r\n";
  if (!c.secFetchSite.empty()) fields += "Sec-Fetch-Site: " + c.secFetchSite + "\r\n";
  if (!c.origin.empty()) fields += "Origin: " + (c.origin == "{self}" ? "http://" + host : c.origin) + "\r\n";
  const std::string id = "lb-site-" + c.name;
  const std::string body = filePart("a.txt", "written by " + c.name) + closing();
  std::string request = post("/?progressId=" + id, body);
  // The 9 is the length of "Host: t\r\n", the line post() is expected to write. If that line
  // changed, find would return npos and replace would throw, so the case can't run by accident
  // without its fields.
  request.replace(request.find("Host: t\r\n"), 9, fields);
  // Taken just before sending, so that the comparison at the end rules out a record under any id,
  // not only under this one.
  const std::size_t recordsBefore = testing::progressRegistry().size();

  // A connection held by the test, and not rawExchange, because the refused cases must also watch
  // the server close it.
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send(request));
  const RawResponse r = conn.readResponse();
  if (c.stored) {
    EXPECT_EQ(r.status, 303) << r.raw;
    EXPECT_EQ(readFile(tree_.path("a.txt")), "written by " + c.name);
    EXPECT_TRUE(record(id));
    return;
  }
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "禁止访问\n");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(conn.waitClosed(2s)) << "the unread body must not be taken for a next request";
  EXPECT_EQ(readFile(tree_.path("a.txt")), "old content");
  EXPECT_EQ(testing::directoryNames(tree_.path()), (std::vector<std::string>{"a.txt", "docs"}));
  EXPECT_FALSE(record(id));
  EXPECT_EQ(testing::progressRegistry().size(), recordsBefore);
}

// Crosses 5 values of Sec-Fetch-Site with 4 of Origin into 20 cases, so that combinations in which
// the two fields disagree are covered as well.
std::vector<SiteCase> siteCases() {
  struct Origin {
    std::string name, value;
  };
  const std::vector<std::pair<std::string, std::string>> sites = {
      {"SameOrigin", "same-origin"}, {"None", "none"}, {"SameSite", "same-site"}, {"CrossSite", "cross-site"},
      {"NoFetchSite", ""}};
  const std::vector<Origin> origins = {
      {"OwnOrigin", "{self}"}, {"OtherOrigin", "http://evil.example:8000"}, {"NoOrigin", ""}, {"NullOrigin", "null"}};
  std::vector<SiteCase> out;
  for (const auto& [siteName, site] : sites) {
    for (const auto& origin : origins) {
      // Origin counts only when Sec-Fetch-Site is absent. So "same-origin" with a foreign Origin
      // is stored, and "same-site" with the server's own Origin is refused. Without
      // Sec-Fetch-Site, the literal Origin "null" is refused: it is neither absent nor the
      // server's own.
      const bool stored =
          site.empty() ? (origin.value.empty() || origin.value == "{self}") : (site == "same-origin" || site == "none");
      out.push_back({siteName + origin.name, site, origin.value, stored});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(All, CrossSiteUploadTest, ::testing::ValuesIn(siteCases()),
                         [](const auto& p) { return p.param.name; });

TEST_F(UploadLoopbackTest, CrossSiteRefusalComesBeforeEverythingElse) {
  // Even a POST that would fail otherwise (no such directory) is refused
  // as cross-site, and the progress endpoint is not affected.
  std::string request = post("/missing/?progressId=lb-site-first", filePart("b", "b") + closing());
  request.replace(request.find("Host: t\r\n"), 9, "Host: t\r\nSec-Fetch-Site: cross-site\r\n");
  // The same missing directory answers 400 in the TargetMissing case, so a 403 shows that the
  // cross-site check runs first.
  EXPECT_EQ(rawExchange(server_.port(), request).status, 403);
  const RawResponse progress = rawExchange(
      server_.port(), "GET /upload-progress?id=x HTTP/1.1\r\nHost: t\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  // 404 is the endpoint's own answer for the unknown id x; a cross-site refusal would be 403.
  EXPECT_EQ(progress.status, 404);
  const RawResponse page =
      rawExchange(server_.port(), "GET / HTTP/1.1\r\nHost: t\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  EXPECT_EQ(page.status, 200);
}

// The successful counterpart of the failure cases: the new content takes the old name and nothing
// else stays in the directory.
TEST_F(UploadLoopbackTest, ExistingFileIsReplaced) {
  const RawResponse r = rawExchange(server_.port(), post("/", filePart("a.txt", "new") + closing()));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(readFile(tree_.path("a.txt")), "new");
  EXPECT_EQ(testing::directoryNames(tree_.path()), (std::vector<std::string>{"a.txt", "docs"}));
}

// The owner's link to a directory elsewhere is not replaced by an upload of
// that name: refused as the directory it stands for, and still followed.
TEST_F(UploadLoopbackTest, UploadOverALinkToADirectoryIsRefused) {
  TempTree elsewhere;
  elsewhere.write("doc.txt", "shared document");
  tree_.symlink(elsewhere.path(), "shared");
  const RawResponse r =
      rawExchange(server_.port(), post("/?progressId=lb-linkdir", filePart("shared", "abc") + closing()));
  // The message names the link's path inside the tree, not the directory it points to, so the
  // answer does not tell where the link leads.
  const std::string message = "创建文件失败: open " + tree_.path("shared") + ": is a directory";
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(message), std::string::npos) << r.body;
  ASSERT_TRUE(record("lb-linkdir"));
  EXPECT_EQ(record("lb-linkdir")->Error, message);
  EXPECT_TRUE(record("lb-linkdir")->Complete);
  // Reading through the link proves that it still points to the other directory and that the
  // document there was not touched.
  const RawResponse doc = rawExchange(server_.port(), "GET /shared/doc.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "shared document");
  EXPECT_EQ(testing::directoryNames(tree_.path()), (std::vector<std::string>{"a.txt", "docs", "shared"}));
}

// Where unnamed files are missing, an upload's hidden file has a name; a
// server that stops while the upload runs removes it, keeps the old file and
// fails the record.
TEST(UploadServerStop, StoppingRemovesAnUnfinishedUploadsHiddenFile) {
  TempTree tree;
  tree.write("a.txt", "old content");
  // A registry for this test alone. It and the tree are declared before the server because the
  // handler holds references to both and may use them until the server has stopped.
  upload::ProgressRegistry registry;
  TestServer server;
  http::Settings settings = testing::fastSettings();
  // Far longer than the 5 seconds the test waits below, so a read timeout can't end the upload
  // first and be mistaken for the effect of the stop.
  settings.readTimeout = 60s;  // only the stop ends this upload
  server.start(settings, [&](http::ResponseWriter& w, const http::Request& req) {
    // Calls the upload handler directly, without the router, because the test has to set
    // unnamedFirst to false. That makes the hidden file have a name even where the system offers
    // unnamed files.
    return upload::handleFileUpload(w, req, tree.path(), registry, upload::UploadSettings{.files = {.unnamedFirst = false}});
  });
  // 1 << 20 is 1048576 bytes of content, of which fewer than 600000 are sent. The connection stays
  // open, so the server keeps waiting for the rest.
  const std::string body = filePart("a.txt", std::string(1 << 20, 'n')) + closing();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(post("/?progressId=lb-stop", body).substr(0, 600000)));
  // Wait until the hidden file has taken some of the bytes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool hidden = false;
  while (!hidden && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : testing::directoryNames(tree.path())) {
      struct stat st {};
      // The name alone is not enough: the file exists before its first byte is written, and the
      // test needs a stop in the middle of the content. A failing stat is simply tried again in
      // the next round.
      if (name.starts_with(".mossgate-upload-") && ::stat(tree.path(name).c_str(), &st) == 0 && st.st_size > 0)
        hidden = true;
    }
    if (!hidden) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(hidden) << "the upload never reached its hidden file";
  ASSERT_TRUE(registry.snapshot("lb-stop"));
  // Shows that the upload is still running just before the stop; otherwise the checks below could
  // pass on an upload that had already failed by itself.
  EXPECT_FALSE(registry.snapshot("lb-stop")->Complete);
  // The listing and the record are checked right after this call without waiting, so stop() must
  // not return before the unfinished upload has cleaned up and closed its record.
  EXPECT_EQ(server.stop(), "");
  EXPECT_EQ(testing::directoryNames(tree.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(readFile(tree.path("a.txt")), "old content");
  const auto rec = registry.snapshot("lb-stop");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error.rfind("保存文件失败: ", 0), 0u) << rec->Error;
  EXPECT_GT(rec->Current, 0);
}

}  // namespace
}  // namespace mossgate
