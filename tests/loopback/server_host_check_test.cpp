// The Host check in front of the routes, over a real socket: a request that
// names a host the server does not answer to is refused with 403 before any
// route, method check or redirect, and its connection is closed; addresses,
// localhost, the listed names and requests without Host are served as before.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "server/routes.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate {
namespace {

using ::mossgate::testing::PrintTo;
using namespace std::chrono_literals;

// A request line, the Host line when host is given (std::nullopt: no field),
// and the rest of the head.
std::string hostCheckRequest(std::string_view method, std::string_view target, std::optional<std::string_view> host,
                             std::string_view version = "HTTP/1.1", std::string_view more = "") {
  // A std::nullopt host leaves the Host line out, while an empty string still writes "Host: " with
  // no value, so the two can be tested apart. Each field in more must end in its own CRLF, because
  // the blank line that closes the head follows it directly.
  std::string out = std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n";
  if (host) out += "Host: " + std::string(*host) + "\r\n";
  out += more;
  out += "\r\n";
  return out;
}

// Gives an empty string when the file can't be opened, so a file that has vanished fails a
// comparison with its expected content instead of passing unnoticed.
std::string hostCheckFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh tree and server. tree_ is declared before server_, so the server is
// destroyed first, while the directory it serves still exists.
class HostCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("index.html", "<p>home</p>\n");
    tree_.write("docs/a.txt", "in docs");
    server_.start(testing::fastSettings(), testing::appHandler(tree_.path()));
  }
  testing::TempTree tree_;
  testing::TestServer server_;
};

// One request as raw bytes, shared by the refused and the answered suites. head must be true for a
// HEAD request: it is handed to readResponse and makes the test expect an empty body.
struct HostCheckWireCase {
  std::string_view name;
  std::string request;
  bool head = false;
};

class HostRefusedTest : public HostCheckTest, public ::testing::WithParamInterface<HostCheckWireCase> {};

// All cases must get the same refusal, whatever the method, path or version, so a case needs only
// its bytes and no expected values of its own.
TEST_P(HostRefusedTest, PlainText403AndTheConnectionCloses) {
  const auto& c = GetParam();
  testing::RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send(c.request));
  const testing::RawResponse r = conn.readResponse(c.head);
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // HTTP/1.0 closes unless told otherwise; HTTP/1.1 is told.
  if (c.request.find(" HTTP/1.0\r\n") == std::string::npos) EXPECT_EQ(r.header("Connection"), "close");
  else EXPECT_FALSE(r.hasHeader("Connection"));
  // Missing Location and Allow fields show that neither the redirect nor the method check had its
  // turn: with an accepted host the unclean path gets 301 and DELETE gets 405.
  EXPECT_FALSE(r.hasHeader("Location"));
  EXPECT_FALSE(r.hasHeader("Allow"));
  EXPECT_EQ(r.body, c.head ? "" : "禁止访问\n");
  // The header alone proves little, so the socket is watched as well. This also covers
  // KeepAliveAsked, where the client requests the opposite.
  EXPECT_TRUE(conn.waitClosed(2s));
}

// A well-formed form with boundary "b" that uploads index.html, the file SetUp writes. If the
// request were let through, the visible effect would be a replaced home page.
const std::string kRebindBody =
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"index.html\"\r\n\r\n<p>replaced</p>\r\n--b--\r\n";

// Several hosts come close to an accepted form: "::1" lacks its brackets, "localhost:http" has a
// port that isn't a number, and "127.0.0.1.nip.io" starts like an address but is a name. The
// upload case carries an Origin that agrees with its Host and a same-origin Sec-Fetch-Site, so
// those fields give no ground for refusing it.
INSTANTIATE_TEST_SUITE_P(
    All, HostRefusedTest,
    ::testing::Values(
        HostCheckWireCase{"ForeignName", hostCheckRequest("GET", "/", "rebind.attacker.example")},
        HostCheckWireCase{"ForeignNameWithPort", hostCheckRequest("GET", "/docs/a.txt", "rebind.attacker.example:8000")},
        HostCheckWireCase{"ForeignNameTrailingDot", hostCheckRequest("GET", "/docs/a.txt", "evil.example.")},
        HostCheckWireCase{"ProgressEndpoint", hostCheckRequest("GET", "/upload-progress?id=x", "evil.example")},
        HostCheckWireCase{"Head", hostCheckRequest("HEAD", "/docs/a.txt", "evil.example"), true},
        HostCheckWireCase{"MethodNotAllowedElsewhere", hostCheckRequest("DELETE", "/docs/a.txt", "evil.example")},
        HostCheckWireCase{"LowerCaseMethod", hostCheckRequest("get", "/", "evil.example")},
        HostCheckWireCase{"PathThatWouldRedirect", hostCheckRequest("GET", "/docs/../docs//a.txt", "evil.example")},
        HostCheckWireCase{"KeepAliveAsked", hostCheckRequest("GET", "/", "evil.example", "HTTP/1.1",
                                                             "Connection: keep-alive\r\n")},
        HostCheckWireCase{"Http10WithForeignHost", hostCheckRequest("GET", "/", "evil.example", "HTTP/1.0")},
        HostCheckWireCase{"UnbracketedIpv6", hostCheckRequest("GET", "/", "::1")},
        HostCheckWireCase{"PortNotDigits", hostCheckRequest("GET", "/", "localhost:http")},
        HostCheckWireCase{"AddressAsLabel", hostCheckRequest("GET", "/", "127.0.0.1.nip.io")},
        HostCheckWireCase{"RebindingUpload",
                          hostCheckRequest("POST", "/?progressId=rebound", "rebind.attacker.example:8000",
                                           "HTTP/1.1",
                                           "Origin: http://rebind.attacker.example:8000\r\nSec-Fetch-Site: "
                                           "same-origin\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                           "Content-Length: " +
                                               std::to_string(kRebindBody.size()) + "\r\n") +
                              kRebindBody}),
    [](const auto& p) { return std::string(p.param.name); });

// The wire cases see only the response. This test looks at what a refused upload could have left
// behind: the file on disk and the progress record.
TEST_F(HostCheckTest, RebindingUploadWritesNothingAndMakesNoRecord) {
  const std::string head = hostCheckRequest(
      "POST", "/?progressId=rebound", "rebind.attacker.example", "HTTP/1.1",
      "Origin: http://rebind.attacker.example\r\nSec-Fetch-Site: same-origin\r\nContent-Type: multipart/form-data; "
      "boundary=b\r\nContent-Length: " +
          std::to_string(kRebindBody.size()) + "\r\n");
  EXPECT_EQ(testing::rawExchange(server_.port(), head + kRebindBody).status, 403);
  EXPECT_EQ(hostCheckFile(tree_.path("index.html")), "<p>home</p>\n");
  const auto progress = testing::rawExchange(
      server_.port(), hostCheckRequest("GET", "/upload-progress?id=rebound", "127.0.0.1", "HTTP/1.1",
                                       "Connection: close\r\n"));
  EXPECT_NE(progress.status, 200) << progress.body;
}

class HostAnsweredTest : public HostCheckTest, public ::testing::WithParamInterface<HostCheckWireCase> {};

// The status alone could come from another page. The exact content of docs/a.txt shows that the
// request reached the file route.
TEST_P(HostAnsweredTest, ServedAsWithoutTheCheck) {
  const testing::RawResponse r = testing::rawExchange(server_.port(), GetParam().request);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "in docs");
}

// The port in Host need not be the one the server listens on: 80, 8000 and no port are all
// answered. "LocalHost.:8000" combines mixed case, a trailing dot and a port in one value.
// "T:8000" depends on the names that testing::appHandler brings; a handler with another list
// refuses "t", as TheHandlersOwnListDecides shows.
INSTANTIATE_TEST_SUITE_P(
    All, HostAnsweredTest,
    ::testing::Values(
        HostCheckWireCase{"Ipv4Loopback", hostCheckRequest("GET", "/docs/a.txt", "127.0.0.1")},
        HostCheckWireCase{"Ipv4WithPort", hostCheckRequest("GET", "/docs/a.txt", "127.0.0.1:8000")},
        HostCheckWireCase{"OtherIpv4", hostCheckRequest("GET", "/docs/a.txt", "192.168.1.5:80")},
        HostCheckWireCase{"Ipv6", hostCheckRequest("GET", "/docs/a.txt", "[::1]")},
        HostCheckWireCase{"Ipv6WithPort", hostCheckRequest("GET", "/docs/a.txt", "[::1]:8000")},
        HostCheckWireCase{"Localhost", hostCheckRequest("GET", "/docs/a.txt", "localhost")},
        HostCheckWireCase{"LocalhostCaseDotPort", hostCheckRequest("GET", "/docs/a.txt", "LocalHost.:8000")},
        HostCheckWireCase{"UnderLocalhost", hostCheckRequest("GET", "/docs/a.txt", "files.localhost:8000")},
        HostCheckWireCase{"ListedName", hostCheckRequest("GET", "/docs/a.txt", "T:8000")},
        HostCheckWireCase{"EmptyHost", hostCheckRequest("GET", "/docs/a.txt", "")},
        HostCheckWireCase{"Http10WithoutHost", hostCheckRequest("GET", "/docs/a.txt", std::nullopt, "HTTP/1.0")}),
    [](const auto& p) { return std::string(p.param.name); });

// The same path and method that get 403 under a foreign host in HostRefusedTest get their usual
// answers here, so the check hides those answers only for refused hosts.
TEST_F(HostCheckTest, AnsweredRequestsStillRedirectAndRefuseAsBefore) {
  // The ".." takes away the first docs and the double slash becomes one, which leaves /docs/a.txt.
  const auto moved = testing::rawExchange(server_.port(), hostCheckRequest("GET", "/docs/../docs//a.txt", "localhost"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/docs/a.txt");
  const auto refused = testing::rawExchange(server_.port(), hostCheckRequest("DELETE", "/docs/a.txt", "localhost"));
  EXPECT_EQ(refused.status, 405);
}

TEST_F(HostCheckTest, AnsweredRequestKeepsItsConnection) {
  testing::RawConnection conn(server_.port());
  // All three requests go out in one send, so the third may already be waiting at the server when
  // the second is refused. It is valid by itself, so only the closing connection can keep it from
  // being answered.
  ASSERT_TRUE(conn.send(hostCheckRequest("GET", "/docs/a.txt", "localhost:8000") +
                        hostCheckRequest("GET", "/docs/a.txt", "evil.example") +
                        hostCheckRequest("GET", "/docs/a.txt", "localhost:8000")));
  EXPECT_EQ(conn.readResponse().status, 200);
  EXPECT_EQ(conn.readResponse().status, 403);
  // Nothing after the refused request is answered.
  EXPECT_TRUE(conn.waitClosed(2s));
  // Read after the close, when no more bytes can arrive; a late answer to the third request would
  // show up here.
  EXPECT_EQ(conn.unread(), "");
}

// The names come with the handler, as a value: the owner's list of a server
// decides for that server alone.
TEST(HostCheckNamesTest, TheHandlersOwnListDecides) {
  // Both servers share one tree, so a difference between their answers can come only from the list
  // each handler was given.
  testing::TempTree tree;
  tree.write("a.txt", "A");
  testing::TestServer listed;
  listed.start(testing::fastSettings(),
               server::makeProgramHandler(tree.path(), server::HostNames{{"files.example.org"}}, testing::progressRegistry()));
  testing::TestServer bare;
  bare.start(testing::fastSettings(), server::makeProgramHandler(tree.path(), server::HostNames{}, testing::progressRegistry()));

  // Differs from the listed "files.example.org" in case and carries a port, so it is answered only
  // if both are disregarded in the comparison.
  const std::string named = hostCheckRequest("GET", "/a.txt", "Files.Example.org:8080");
  const std::string madeUp = hostCheckRequest("GET", "/a.txt", "t");
  EXPECT_EQ(testing::rawExchange(listed.port(), named).body, "A");
  // "t" is accepted from testing::appHandler in the tests above but is not on this list, so
  // nothing leaks between handlers.
  EXPECT_EQ(testing::rawExchange(listed.port(), madeUp).status, 403);
  EXPECT_EQ(testing::rawExchange(bare.port(), named).status, 403);
  // An empty list still answers localhost: the list adds names to the built-in ones and does not
  // replace them.
  EXPECT_EQ(testing::rawExchange(bare.port(), hostCheckRequest("GET", "/a.txt", "localhost")).body, "A");
}

}  // namespace
}  // namespace mossgate
