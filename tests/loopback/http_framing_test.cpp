// Request and reply framing on real sockets: keep-alive, pipelining, HEAD,
// Date and Content-Length, refusals of malformed requests, the header limit,
// "*" targets, chunked bodies, 100-continue and the discarding of unread
// bodies.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "support/case_printer.h"
#include "support/test_handlers.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

// The whole reply to a header block that is too large. The tests compare it with everything read
// until the connection closes, so it is pinned byte for byte: no Date and no Content-Length,
// unlike the refusals in RefusalTest, and the close marks the body's end.
constexpr std::string_view kFixed431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

// ---------------------------------------------------------------- basics

TEST(HttpFraming, EveryReplyHasDateAndContentLength) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  // The echoed line "GET /hello?x=1\n" is 15 bytes long, so Content-Length must be 15. The length
  // is compared with the body as received, so the check holds if the path is changed.
  const RawResponse r = rawExchange(server.port(), "GET /hello?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "GET /hello?x=1\n");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // regex_match has to cover the whole value, so the day and the hour must have two digits ("Sun,
  // 06 Nov", not "Sun, 6 Nov") and nothing may follow GMT.
  EXPECT_TRUE(std::regex_match(r.header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << r.header("Date");
  // With the length given, chunked coding has no place in the reply. A missing Connection field
  // means "kept" in HTTP/1.1, so the server is expected not to send one.
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.hasHeader("Connection"));
}

// One row of the keep-alive table: what the request says about the connection, and what must
// follow both on the wire (kept) and in the reply's field (replyConnection). The two are separate
// because an HTTP/1.0 connection closes without the reply naming it.
struct KeepAliveCase {
  std::string name;
  std::string version;
  std::string connectionField;  // request's Connection field, empty for none
  bool kept;
  std::string replyConnection;  // expected Connection field of the reply, empty for none
};

class KeepAliveTest : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(KeepAliveTest, FollowsVersionAndConnectionField) {
  const auto& c = GetParam();
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  std::string request = "GET /one " + c.version + "\r\nHost: t\r\n";
  if (!c.connectionField.empty()) request += "Connection: " + c.connectionField + "\r\n";
  request += "\r\n";
  ASSERT_TRUE(conn.send(request));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /one\n");
  EXPECT_EQ(r.header("Connection"), c.replyConnection);
  // Comparing the value with an empty string would not tell a missing field from one sent empty,
  // so the field's presence is checked by itself.
  EXPECT_EQ(r.hasHeader("Connection"), !c.replyConnection.empty());
  if (c.kept) {
    // Staying open for 300 ms is only half the proof. The second request shows that the server
    // still reads from the connection, also after an HTTP/1.0 request that asked for keep-alive.
    EXPECT_FALSE(conn.waitClosed(300ms));
    ASSERT_TRUE(conn.send("GET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(conn.readResponse().body, "GET /two\n");
  } else {
    EXPECT_TRUE(conn.waitClosed(2000ms));
  }
}

// The version decides when there is no Connection field: 1.1 keeps, 1.0 closes. The field
// overrides that in both directions, and its value is matched without regard to case ("Close").
// Only the 1.0 connection that is kept gets "keep-alive" in its reply, since a 1.0 client would
// otherwise expect a close.
INSTANTIATE_TEST_SUITE_P(
    Versions, KeepAliveTest,
    ::testing::Values(KeepAliveCase{"Http11Default", "HTTP/1.1", "", true, ""},
                      KeepAliveCase{"Http11Close", "HTTP/1.1", "close", false, "close"},
                      KeepAliveCase{"Http11CloseMixedCase", "HTTP/1.1", "Close", false, "close"},
                      KeepAliveCase{"Http10Default", "HTTP/1.0", "", false, ""},
                      KeepAliveCase{"Http10KeepAlive", "HTTP/1.0", "keep-alive", true, "keep-alive"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

TEST(HttpFraming, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  // Three requests in one write. The middle one carries a body of exactly 5 bytes: taking one byte
  // more or less would spoil the request line of the GET behind it.
  ASSERT_TRUE(conn.send(
      "GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "GET /c?q HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().body, "GET /a\n");
  EXPECT_EQ(conn.readResponse().body, "POST /b\nhello");
  EXPECT_EQ(conn.readResponse().body, "GET /c?q\n");
  // None of the three asked for a close, so the connection must still be open once the last reply
  // is read.
  EXPECT_FALSE(conn.waitClosed(200ms));
}

// Requests of 64 bytes each, 32 KiB of them in one write: a read of a
// power-of-two size that fills its room ends on a request's end, so the
// connection has served all it holds while more waits in the socket, which
// the poller has reported once already. Each of them is answered. Two
// exchanges first, and a moment for the connection to wait after the second,
// as a kept connection does between a client's bursts.
TEST(HttpFraming, PipelinedRequestsThatFillReadsExactlyAreAllAnswered) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  // The size adds up as 17 bytes of request line, 9 of Host, 36 of X (3 + 31 + 2) and 2 for the
  // empty line: 64. Any edit to the request has to change the filler's 31 to match.
  const std::string request = "GET /a HTTP/1.1\r\nHost: t\r\nX: " + std::string(31, 'x') + "\r\n\r\n";
  // The test depends on this size: with another one, a full read would end in the middle of a
  // request, and the connection would read on anyway without meeting the case tested here.
  ASSERT_EQ(request.size(), 64u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.send(request));
    ASSERT_EQ(conn.readResponse().body, "GET /a\n");
  }
  std::this_thread::sleep_for(20ms);
  // 512 requests of 64 bytes are 32,768 bytes, a multiple of each smaller power of two from 64 up,
  // so the requests line up with the end of a full read whichever such size the server uses.
  constexpr int kRequests = 512;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += request;
  ASSERT_TRUE(conn.send(all));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(conn.readResponse().body, "GET /a\n") << "reply " << i;
  EXPECT_FALSE(conn.waitClosed(200ms));
}

// The same for a body: its head and all of its 40,000 bytes come in one
// write on a kept connection, so the read that takes the head fills its
// room and the body waits in the socket, reported already.
TEST(HttpFraming, BodyBehindAReadThatFilledItsRoomIsRead) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(conn.readResponse().body, "GET /a\n");
  }
  std::this_thread::sleep_for(20ms);
  std::string body(40000, 'b');
  // Puts a changing letter at every 97th byte. A step of 97 moves 19 letters on, modulo 26, so the
  // marks repeat only after 26 of them, or 2,522 bytes. In a body of plain 'b's, a swapped or
  // repeated piece would go unseen.
  for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(conn.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 40000\r\n\r\n" + body));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /b\n" + body);
}

// Sends a request in two writes split at every offset: the reply never
// depends on how the bytes arrive.
TEST(HttpFraming, RequestSplitAtEveryOffset) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  // The request packs in what a cut could break: a percent escape, a chunk size with an extension,
  // chunk data, the last chunk and a trailer field. The echo shows the path decoded ("/up load"),
  // the query as sent and the two chunks of 5 and 6 bytes joined.
  const std::string request =
      "POST /up%20load?x=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
  // The cut runs from 1 to size - 1, so neither write is empty. Each cut gets its own connection,
  // so that a failure at one offset can't leave bytes behind for the next.
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(request.substr(0, cut)));
    // Gives the server a chance to read the first part alone. Without the pause the two writes
    // could be taken in by one read, and the split would go untested.
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(conn.send(request.substr(cut)));
    const RawResponse r = conn.readResponse();
    ASSERT_EQ(r.status, 200) << "cut at " << cut;
    ASSERT_EQ(r.body, "POST /up load?x=1\nhello world") << "cut at " << cut;
  }
}

// ---------------------------------------------------------------- HEAD

TEST(HttpFraming, HeadCarriesGetFieldsWithoutBody) {
  const auto handler = [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    // "/streamed" states its length itself, while "/buffered" leaves it to the server to work out.
    // Both ways must give a HEAD reply the same 11, the size of "hello world".
    if (req.path == "/streamed") w.header().set("Content-Length", "11");
    co_await w.write("hello world");
  };
  for (const std::string path : {"/buffered", "/streamed"}) {
    TestServer server;
    server.start(fastSettings(), handler);
    const RawResponse get = rawExchange(server.port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    RawConnection conn(server.port());
    // HEAD then GET in one write: a stray body byte after the HEAD reply
    // would spoil the GET reply's status line.
    ASSERT_TRUE(conn.send("HEAD " + path + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The argument says that this answers a HEAD: Content-Length is 11 but no body follows. Read
    // as an ordinary reply, it would take 11 bytes of the GET's reply as its body.
    const RawResponse head = conn.readResponse(true);
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.header("Content-Length"), "11") << path;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << path;
    // The handler sets no type, so this value comes from the server. Comparing HEAD with GET alone
    // would also pass if both lacked the field.
    EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_TRUE(head.body.empty());
    const RawResponse after = conn.readResponse();
    EXPECT_EQ(after.statusLine, "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(after.body, "hello world") << path;
  }
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, AnsweredAndClosedWithoutHandler) {
  const auto& c = GetParam();
  // Declared before the server, and so destroyed after it: the handler keeps a pointer to the
  // counter for as long as the server runs.
  std::atomic<int> calls{0};
  TestServer server;
  server.start(fastSettings(), fixedHandler("ran", &calls));
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(c.request));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, c.status) << r.raw;
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.hasHeader("Date"));
  // A 400 has its status line and body pinned exactly. For a 501 only the status line is, beyond
  // the fields that both kinds share.
  if (c.status == 400) {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, "400 Bad Request");
  } else {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 501 Not Implemented");
  }
  EXPECT_TRUE(conn.waitClosed(2000ms));
  // Must be read before the request below, which does reach the handler and would raise the count.
  EXPECT_EQ(calls.load(), 0);
  // The server goes on serving.
  EXPECT_EQ(rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "ran");
}

// A Transfer-Encoding next to a Content-Length gives 400 in either order, even if the coding is
// unknown, because the body's length is then ambiguous. An unknown coding on its own gives 501,
// and so does a list that ends in chunked. A repeated Transfer-Encoding field is malformed, hence
// 400 again.
INSTANTIATE_TEST_SUITE_P(
    Malformed, RefusalTest,
    ::testing::Values(
        RefusalCase{"GarbageLine", "GARBAGE\r\n\r\n", 400},
        RefusalCase{"NoVersion", "GET /\r\n\r\n", 400},
        RefusalCase{"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
        RefusalCase{"SpaceInFieldName", "GET / HTTP/1.1\r\nHost: t\r\nBad Name: v\r\n\r\n", 400},
        RefusalCase{"BadPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"TruncatedPercentEscape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"RelativeTarget", "GET foo/bar HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"MissingHost11", "GET / HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"Http20", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"Http12", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"Http09", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"BadContentLength", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12a\r\n\r\n", 400},
        RefusalCase{"ContentLengthThenChunked",
                    "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedThenContentLength",
                    "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n",
                    400},
        RefusalCase{"UnknownCodingWithLength",
                    "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
        RefusalCase{"UnknownCoding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nhello", 501},
        RefusalCase{"CodingListEndingInChunked",
                    "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        RefusalCase{"TwoCodingFields",
                    "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\n",
                    400}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// The counterpart of the MissingHost11 case: only HTTP/1.1 requires a Host field, so the same
// omission in a 1.0 request is not refused.
TEST(HttpFraming, Http10WithoutHostIsServed) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  const RawResponse r = rawExchange(server.port(), "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /old\n");
}

TEST(HttpFraming, MalformedChunkFailsTheBodyRead) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  // The first chunk is sound, 3 bytes "abc". The second starts with "zz", which is no hexadecimal
  // size, so the fault shows only once the body is being read.
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"));
  const RawResponse r = conn.readResponse();
  // The head was valid and the handler ran, so this is no 400: the handler replies as usual and
  // reports the failed read in X-Body-Error. The connection has to close, since the end of a
  // broken chunked body, and so the next request's start, can't be found.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("X-Body-Error").empty());
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(conn.waitClosed(2000ms));
}

// ---------------------------------------------------------------- header limit

struct HeaderLimitCase {
  std::string name;
  std::size_t maxHeaderBytes;
  // Signed, since a case may lie below the limit: -100 with maxHeaderBytes 1024 gives a block of
  // 1024 + 4096 - 100 = 5020 bytes.
  long overLimit;  // size of the header block minus (maxHeaderBytes + 4096)
};

class HeaderLimitTest : public ::testing::TestWithParam<HeaderLimitCase> {};

// "GET / HTTP/1.1\r\nHost: t\r\n" and filler fields of at most 60000 bytes
// each, ending in the empty line: exactly total bytes.
std::string headerBlockOf(std::size_t total) {
  std::string out = "GET / HTTP/1.1\r\nHost: t\r\n";
  const std::string_view name = "X-Fill: ";
  // The opening lines take 25 bytes, so a total of 5120 leaves 5093 for filler. The total must be
  // 27, which needs no filler, or at least 37, the room for one field with an empty value; the
  // subtractions are unsigned and would wrap below that.
  std::size_t left = total - out.size() - 2;  // the closing empty line
  for (int i = 0; left > 0; ++i) {
    // A field line takes name + value + CR LF; keep room for a last one.
    std::size_t line = std::min<std::size_t>(left, 60000);
    // A remainder of 1 to 10 bytes could not hold "X-Fill: ", a one-byte value and CR LF, which
    // take 11. This line then gives up 11 bytes: with 60005 left it shrinks from 60000 to 59989,
    // and the last line gets 16.
    if (left - line > 0 && left - line < name.size() + 3) line -= name.size() + 3;
    out += name;
    // The value is what remains of the line after the 8 bytes of the name and the 2 of CR LF. Each
    // field is filled with another letter than the one before.
    out += std::string(line - name.size() - 2, static_cast<char>('a' + i % 26));
    out += "\r\n";
    left -= line;
  }
  out += "\r\n";
  return out;
}

TEST_P(HeaderLimitTest, FixedReplyOnlyBeyondTheLimit) {
  const auto& c = GetParam();
  http::Settings s = fastSettings();
  s.maxHeaderBytes = c.maxHeaderBytes;
  TestServer server;
  server.start(s, fixedHandler("ok"));
  const std::size_t limit = c.maxHeaderBytes + 4096;
  // Added up as signed numbers, because overLimit may be negative, and turned back into a size
  // only once the sum is known.
  const std::string request = headerBlockOf(static_cast<std::size_t>(static_cast<long>(limit) + c.overLimit));
  RawConnection conn(server.port());
  // Sent from a thread of its own, since a block of about 1 MiB may not fit in the socket buffers,
  // and the server may reply and close before it has taken it all. For the same reason the result
  // of send is not checked.
  std::thread sender([&] { conn.send(request); });
  // Zero belongs to the served side: a block of exactly maxHeaderBytes + 4096 bytes is accepted,
  // and one byte more gets the fixed reply.
  if (c.overLimit <= 0) {
    const RawResponse r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  } else {
    EXPECT_EQ(conn.readUntilClose(), kFixed431);
  }
  sender.join();
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderLimitTest,
                         ::testing::Values(HeaderLimitCase{"SmallExactlyAtLimit", 1024, 0},
                                           HeaderLimitCase{"SmallOneOver", 1024, 1},
                                           HeaderLimitCase{"SmallWellUnder", 1024, -100},
                                           HeaderLimitCase{"SmallFarOver", 1024, 20000},
                                           HeaderLimitCase{"DefaultExactlyAtLimit", 1048576, 0},
                                           HeaderLimitCase{"DefaultOneOver", 1048576, 1}),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

// The field store holds lines of up to 64 KiB: a longer single field gets the
// same fixed reply even inside the byte limit.
TEST(HttpFraming, OverlongFieldLineGetsTheFixedReply) {
  TestServer server;
  server.start(fastSettings(), fixedHandler("ok"));
  RawConnection conn(server.port());
  std::thread sender([&] { conn.send("GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n"); });
  EXPECT_EQ(conn.readUntilClose(), kFixed431);
  sender.join();
  // The other side of the bound: "Cookie: " and 60,000 bytes stay below 65,536, so the request is
  // served. It also shows that the server goes on after the refusal.
  EXPECT_EQ(rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(60000, 'c') + "\r\n\r\n").body,
            "ok");
}

TEST(HttpFraming, HeaderLimitCountsTheRequestLine) {
  http::Settings s = fastSettings();
  s.maxHeaderBytes = 100;
  TestServer server;
  server.start(s, fixedHandler("ok"));
  // The limit here is 100 + 4096 = 4196 bytes. The request line alone is over 5000, while the Host
  // field and the empty line take only 11, so the refusal can come only from counting the request
  // line.
  const std::string request = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(request));
  EXPECT_EQ(conn.readUntilClose(), kFixed431);
}

// ---------------------------------------------------------------- "*" targets

TEST(HttpFraming, OptionsStarIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  TestServer server;
  server.start(fastSettings(), fixedHandler("handler", &calls));
  RawConnection conn(server.port());
  // The GET travels in the same write, so it is answered correctly only if the server ends the
  // OPTIONS reply without a body and keeps the connection.
  ASSERT_TRUE(conn.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.hasHeader("Connection"));
  EXPECT_EQ(conn.readResponse().body, "handler");  // kept, and no stray body bytes
  EXPECT_EQ(calls.load(), 1);                      // only the GET reached the handler
}

struct StarCase {
  std::string name;
  std::string request;
  // Expected Connection field of the reply, empty for none. The connection closes in each case;
  // the HTTP/1.0 reply merely doesn't say so.
  std::string connection;
};
class StarTargetTest : public ::testing::TestWithParam<StarCase> {};

TEST_P(StarTargetTest, OtherMethodsGet400WithoutBody) {
  const auto& c = GetParam();
  std::atomic<int> calls{0};
  TestServer server;
  server.start(fastSettings(), fixedHandler("handler", &calls));
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(c.request));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
  // Unlike the refusals in RefusalTest, which carry the status text as their body, this 400 is
  // empty and says so with a length of 0.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("Connection"), c.connection);
  EXPECT_TRUE(conn.waitClosed(2000ms));
  EXPECT_EQ(calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, StarTargetTest,
                         ::testing::Values(StarCase{"Get11", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", "close"},
                                           StarCase{"Post11", "POST * HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "close"},
                                           StarCase{"Get10", "GET * HTTP/1.0\r\n\r\n", ""}),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

// ---------------------------------------------------------------- bodies

// A handler that reports each piece it reads and waits, after the first, for
// the test to allow it to go on: proves the body reaches it while the client
// is still sending.
struct StreamProbe {
  std::mutex mutex;
  std::condition_variable changed;
  std::string firstPiece;
  bool gotFirst = false;

  // Runs on the server's side while the test waits in waitFirst. Later calls change nothing, so
  // firstPiece is final once gotFirst is set, and the test can read it without the lock after
  // waitFirst has returned true.
  void noteFirst(std::string piece) {
    std::lock_guard lock(mutex);
    if (gotFirst) return;
    firstPiece = std::move(piece);
    gotFirst = true;
    changed.notify_all();
  }
  // The predicate covers both a piece noted before the wait began and a spurious wake-up. Returns
  // false if nothing came within 5 s, so that a server that holds the body back fails the test
  // instead of hanging it.
  bool waitFirst() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return gotFirst; });
  }
};

TEST(HttpFraming, ChunkedBodyIsStreamedToTheHandler) {
  StreamProbe probe;
  TestServer server;
  server.start(fastSettings(), [&probe](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    std::string body;
    std::array<char, 1024> chunk;
    for (;;) {
      const auto r = co_await req.body().read(chunk);
      if (r.n > 0 && body.empty()) probe.noteFirst(std::string(chunk.data(), r.n));
      // Appended before the error is looked at, because a read may return its last bytes together
      // with the end of the body.
      body.append(chunk.data(), r.n);
      if (r.ec) break;
    }
    w.header().set("X-Chunked", req.contentLength ? "length" : "none");
    co_await w.write(body);
  });
  RawConnection conn(server.port());
  // One whole chunk of 6 bytes and no last chunk: the body is still open, so a server that
  // collected bodies before calling the handler would never reach noteFirst.
  ASSERT_TRUE(conn.send("POST /s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst \r\n"));
  ASSERT_TRUE(probe.waitFirst()) << "the handler saw nothing before the body ended";
  EXPECT_EQ(probe.firstPiece, "first ");
  // Chunk sizes are hexadecimal: "1", with an extension to be skipped, covers "-", and "a" means
  // the 10 bytes of "second-end".
  ASSERT_TRUE(conn.send("1;name=value\r\n-\r\na\r\nsecond-end\r\n0\r\n\r\n"));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.body, "first -second-end");
  EXPECT_EQ(r.header("X-Chunked"), "none");
}

TEST(HttpFraming, LargeBodyArrivesWhole) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // 251 is a prime that does not divide 7919, so each run of 251 bytes holds 251 different values.
  // A lost or doubled block shifts the pattern unless its size is a multiple of 251, which no
  // power-of-two buffer size is. The values include zero, CR and LF, which must pass as plain
  // data.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) % 251);
  RawConnection conn(server.port());
  // The sender has its own thread so that the reply can be read while the body is still going out.
  // With both on one thread, client and server could each wait for the other once the socket
  // buffers were full.
  std::thread sender(
      [&] { conn.send("PUT /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body); });
  const RawResponse r = conn.readResponse();
  sender.join();
  ASSERT_EQ(r.body.size(), std::string("PUT /big\n").size() + body.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(r.body == "PUT /big\n" + body);
}

// ---------------------------------------------------------------- 100-continue

TEST(HttpFraming, ContinueIsSentWhenTheHandlerReads) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client holds its body back until this arrives. The comparison is exact: the interim reply
  // is a bare status line and an empty line, with no fields.
  EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send("hello"));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /c\nhello");
  EXPECT_FALSE(conn.waitClosed(200ms));
}

TEST(HttpFraming, ContinueIsNotSentWhenTheHandlerDoesNotRead) {
  TestServer server;
  server.start(fastSettings(), fixedHandler("no thanks"));
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "no thanks");
  // The client may still send the 5 bytes it announced or leave them out, and the server can't
  // tell which. What comes next could be body or a new request, so the connection is not kept.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(conn.waitClosed(2000ms));
  EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos);
}

// Once the reply has begun, a "100 Continue" would land inside it: the body is
// read without one.
TEST(HttpFraming, ContinueIsNotSentAfterTheReplyBegan) {
  TestServer server;
  server.start(fastSettings(), [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    // The 9 bytes are "start;" (6) and the 3 of the body. With the length known in advance, the
    // first write can go out before the handler has finished.
    w.header().set("Content-Length", "9");
    co_await w.write("start;");
    std::array<char, 16> buf;
    const auto r = co_await req.body().read(buf);
    co_await w.write(std::string(buf.data(), std::min<std::size_t>(r.n, 3)));
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The text up to "start;" takes in the reply's head, so this covers an interim reply sent ahead
  // of it. The check for exactly "abc" below covers one sent between the two writes.
  EXPECT_EQ(conn.readUntil("start;").find("100 Continue"), std::string::npos);
  ASSERT_TRUE(conn.send("abc"));
  EXPECT_EQ(conn.readUntil("abc"), "abc");
}

TEST(HttpFraming, ContinueIsNotSentForHttp10) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  RawConnection conn(server.port());
  // The body follows at once, since a 1.0 client doesn't know interim replies and would not wait
  // for one. A "100 Continue" would show up as the first status line read.
  ASSERT_TRUE(conn.send("POST /c HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "POST /c\nhi");
}

// ---------------------------------------------------------------- unread bodies

struct DrainCase {
  std::string name;
  std::size_t bodySize;
  bool chunked;
  bool kept;
};
class DrainTest : public ::testing::TestWithParam<DrainCase> {};

// Cuts a body of size bytes into chunks of up to 10,000 and adds the last chunk. 25,000 bytes
// become chunks headed 2710, 2710 and 1388 in hexadecimal; size 0 gives just "0\r\n\r\n".
std::string chunkedBody(std::size_t size) {
  std::string out;
  const std::size_t piece = 10000;
  for (std::size_t sent = 0; sent < size; sent += piece) {
    const std::size_t n = std::min(piece, size - sent);
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", n);
    out += len;
    out += std::string(n, 'b');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_P(DrainTest, UnreadBodyUpTo256KiBKeepsTheConnection) {
  const auto& c = GetParam();
  TestServer server;
  server.start(fastSettings(), fixedHandler("ignored"));
  RawConnection conn(server.port());
  std::string request = "POST /d HTTP/1.1\r\nHost: t\r\n";
  if (c.chunked) request += "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(c.bodySize);
  else request += "Content-Length: " + std::to_string(c.bodySize) + "\r\n\r\n" + std::string(c.bodySize, 'b');
  // The handler replies without reading, and past the limit the server stops taking the body in,
  // so a send on the test's own thread could block before the reply is read. It may also fail when
  // the server closes, so its result is left unchecked.
  std::thread sender([&] { conn.send(request); });
  const RawResponse r = conn.readResponse();
  sender.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ignored");
  if (c.kept) {
    EXPECT_FALSE(r.hasHeader("Connection"));
    // Shows that the server skipped exactly the body: any 'b' left over would become part of this
    // request's line and get it refused.
    ASSERT_TRUE(conn.send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(conn.readResponse().body, "ignored");
  } else {
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.waitClosed(3000ms));
  }
}

// With Content-Length the limit is tested to the byte: 262,144 keeps the connection and 262,145
// closes it. The chunked cases, 10,000 and 614,400 bytes, stay well away from it on either side.
INSTANTIATE_TEST_SUITE_P(Sizes, DrainTest,
                         ::testing::Values(DrainCase{"SmallLength", 1000, false, true},
                                           DrainCase{"LengthAtLimit", 256 * 1024, false, true},
                                           DrainCase{"LengthOverLimit", 256 * 1024 + 1, false, false},
                                           DrainCase{"LargeLength", 1024 * 1024, false, false},
                                           DrainCase{"SmallChunked", 10000, true, true},
                                           DrainCase{"LargeChunked", 600 * 1024, true, false}),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace mossgate::testing
