// The router as clients see it: redirects to the clean path (Location,
// body and fields for GET, HEAD and other methods), exact and subtree
// patterns, CONNECT targets, absolute-form targets, bytes in decoded paths.
#include <gtest/gtest.h>

#include <memory>

#include "http/router.h"
#include "support/case_printer.h"
#include "support/test_handlers.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

// A router with the program's two patterns: "/upload-progress" answers
// "progress: ..." and "/" answers "tree: ...", both naming what they saw.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<http::Router>();
    router_->handle("/", [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
      co_await w.write("tree: " + describeRequest(req));
    });
    router_->handle("/upload-progress", [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
      co_await w.write("progress: " + describeRequest(req));
    });
    server_.start(fastSettings(), router_->asHandler());
  }

  RawResponse get(const std::string& method, const std::string& target, bool head = false) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (method == "POST") request += "Content-Length: 4\r\n\r\nbody";
    else request += "\r\n";
    return rawExchange(server_.port(), request, head);
  }

  std::shared_ptr<http::Router> router_;
  TestServer server_;
};

struct RedirectCase {
  std::string name;
  std::string target;
  std::string location;
};

class RedirectTest : public RoutingTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, GetRedirectsWithLinkBody) {
  const auto& c = GetParam();
  const RawResponse r = get("GET", c.target);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.header("Location"), c.location);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body.find("<a href=\""), 0u);
  EXPECT_NE(r.body.find("\">Moved Permanently</a>.\n\n"), std::string::npos) << r.body;
  // Neither raw line breaks nor NUL ever reach the head.
  const std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n"));
  EXPECT_EQ(head.find('\0'), std::string::npos);
  EXPECT_EQ(head.find("\n\n"), std::string::npos);
  EXPECT_FALSE(r.hasHeader("Set-Cookie")) << "a header line was injected";
}

TEST_P(RedirectTest, HeadRedirectsWithSameFieldsNoBody) {
  const auto& c = GetParam();
  const RawResponse get = RoutingTest::get("GET", c.target);
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send("HEAD " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  const RawResponse head = conn.readResponse(true);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.header("Location"), c.location);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(conn.readResponse().body, "tree: GET /after");  // no body bytes came between
}

// 308, not 301: a client re-sends the method and the body to the clean path
// (after a 301 it would re-send a POST as a GET, and the upload would be lost).
TEST_P(RedirectTest, PostRedirects308WithoutBodyOrTypeAndRunsNoHandler) {
  const auto& c = GetParam();
  const RawResponse r = get("POST", c.target);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 308 Permanent Redirect");
  EXPECT_EQ(r.header("Location"), c.location);
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_TRUE(r.body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RedirectTest,
    ::testing::Values(
        RedirectCase{"DotAndDoubleSlash", "/a/./b//c?x=1", "/a/b/c?x=1"},
        RedirectCase{"DotDotAtRoot", "/..", "/"},
        RedirectCase{"DoubleSlashRoot", "//", "/"},
        RedirectCase{"TrailingSlashKept", "/d/../e/", "/e/"},
        RedirectCase{"TrailingDotSlash", "/a/b/./", "/a/b/"},
        RedirectCase{"EncodedSlashes", "/a%2F..%2Fb", "/b"},
        RedirectCase{"QueryKeptRaw", "/x//y?a=%20b&c", "/x/y?a=%20b&c"},
        RedirectCase{"SpecialsEncoded", "/x/./a%20b%3Fc%23d%25", "/x/a%20b%3Fc%23d%25"},
        RedirectCase{"LineBreakEncoded", "/x/./a%0D%0ASet-Cookie:%20y", "/x/a%0D%0ASet-Cookie:%20y"},
        RedirectCase{"NulEncoded", "/x/./a%00b", "/x/a%00b"},
        RedirectCase{"HighBytesEncoded", "/x/./%C3%BC%FF", "/x/%C3%BC%FF"},
        RedirectCase{"SubDelimsKept", "/x/./!$&'()*+,;=:@~-_.", "/x/!$&'()*+,;=:@~-_."},
        RedirectCase{"QuotesAndAnglesEncoded", "/x/./%22%3C%3E", "/x/%22%3C%3E"},
        RedirectCase{"AbsoluteFormUnclean", "http://example.com/a/../b", "/b"},
        RedirectCase{"AbsoluteFormNoPath", "http://example.com", "/"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

TEST_F(RoutingTest, OnlyPostGets308) {
  for (const std::string method : {"PUT", "DELETE", "OPTIONS", "post"}) {
    const RawResponse r = get(method, "/a//b");
    EXPECT_EQ(r.status, 301) << method;
    EXPECT_EQ(r.header("Location"), "/a/b") << method;
    EXPECT_FALSE(r.hasHeader("Content-Type")) << method;
  }
}

TEST_F(RoutingTest, RedirectBodyEscapesTheLocation) {
  const RawResponse r = get("GET", "/x/./a&b'c");
  EXPECT_EQ(r.header("Location"), "/x/a&b'c");
  EXPECT_EQ(r.body, "<a href=\"/x/a&amp;b&#39;c\">Moved Permanently</a>.\n\n");
}

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;  // what the chosen handler answered
};

class RouteTest : public RoutingTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, PicksTheHandler) {
  const auto& c = GetParam();
  const RawResponse r = get(c.method, c.target);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RouteTest,
    ::testing::Values(
        RouteCase{"ExactWithQuery", "GET", "/upload-progress?id=1", "progress: GET /upload-progress?id=1"},
        RouteCase{"ExactPercentEncoded", "GET", "/upload%2Dprogress?id=1", "progress: GET /upload-progress?id=1"},
        RouteCase{"ExactPost", "POST", "/upload-progress", "progress: POST /upload-progress"},
        RouteCase{"TrailingSlashIsTree", "GET", "/upload-progress/?id=1", "tree: GET /upload-progress/?id=1"},
        RouteCase{"BelowIsTree", "GET", "/upload-progress/x", "tree: GET /upload-progress/x"},
        RouteCase{"LongerNameIsTree", "GET", "/upload-progress.json", "tree: GET /upload-progress.json"},
        RouteCase{"CaseCounts", "GET", "/Upload-Progress", "tree: GET /Upload-Progress"},
        RouteCase{"InSubdirectoryIsTree", "GET", "/d/upload-progress", "tree: GET /d/upload-progress"},
        RouteCase{"Root", "GET", "/", "tree: GET /"},
        RouteCase{"CleanDirectory", "GET", "/a/b/", "tree: GET /a/b/"},
        RouteCase{"NulKeptInPath", "GET", "/a%00b", "tree: GET /a\\x00b"},
        RouteCase{"LineBreakKeptInPath", "GET", "/a%0Ab", "tree: GET /a\\x0Ab"},
        RouteCase{"AbsoluteForm", "GET", "http://example.com/upload-progress?id=2", "progress: GET /upload-progress?id=2"},
        RouteCase{"ConnectPathNotCleaned", "CONNECT", "/a/../upload-progress", "tree: CONNECT /a/../upload-progress"},
        RouteCase{"ConnectExactPath", "CONNECT", "/upload-progress", "progress: CONNECT /upload-progress"},
        RouteCase{"OtherMethodsRouted", "DELETE", "/f", "tree: DELETE /f"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

TEST_F(RoutingTest, ConnectAuthorityGets404) {
  const RawResponse r = get("CONNECT", "example.com:443");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(Routing, NoMatchingPatternGets404) {
  http::Router router;
  router.handle("/only", fixedHandler("only"));
  TestServer server;
  server.start(fastSettings(), router.asHandler());
  EXPECT_EQ(rawExchange(server.port(), "GET /only HTTP/1.1\r\nHost: t\r\n\r\n").body, "only");
  const RawResponse r = rawExchange(server.port(), "GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(Routing, LongestSubtreeWins) {
  http::Router router;
  router.handle("/", fixedHandler("root"));
  router.handle("/a/", fixedHandler("a"));
  router.handle("/a/b/", fixedHandler("ab"));
  TestServer server;
  server.start(fastSettings(), router.asHandler());
  const auto bodyOf = [&](const std::string& path) {
    return rawExchange(server.port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n").body;
  };
  EXPECT_EQ(bodyOf("/x"), "root");
  EXPECT_EQ(bodyOf("/a/"), "a");
  EXPECT_EQ(bodyOf("/a/x"), "a");
  EXPECT_EQ(bodyOf("/a/b/c/d"), "ab");
  EXPECT_EQ(bodyOf("/ab"), "root");
}

}  // namespace
}  // namespace mossgate::testing
