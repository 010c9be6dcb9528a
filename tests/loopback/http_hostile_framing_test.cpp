// Framing a hostile client may send: chunk lines and trailer sections without
// end, trailer fields too long for the field store, replies after which the
// connection closes (said in their head), and empty lines before a request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/case_printer.h"
#include "support/test_handlers.h"
#include "support/test_support.h"
#include "upload/progress.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

// Sends bytes in pieces until the server stops taking them (it closed) or
// total bytes went out; returns how many were sent.
std::size_t flood(RawConnection& conn, std::string_view prefix, char filler, std::size_t total) {
  if (!conn.send(prefix)) return 0;
  const std::string piece(64 * 1024, filler);
  std::size_t sent = prefix.size();
  while (sent < total && conn.send(piece)) sent += piece.size();
  return sent;
}

// A handler that answers with a declared length, streamed, never reading the body.
http::Handler streamedHandler(std::string text) {
  return [text](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", std::to_string(text.size()));
    co_await w.write(text);
  };
}

// ---------------------------------------------------------------- unbounded framing

struct EndlessCase {
  std::string name;
  std::string prefix;  // the request up to where the endless bytes begin
  char filler;
};
class EndlessFramingTest : public ::testing::TestWithParam<EndlessCase> {};

// The body is not read by the handler, so the server reads it itself before
// the reply's head: the framing runs past the header limit, and the request is
// answered 400 and closed instead of growing the buffer without end.
TEST_P(EndlessFramingTest, AnsweredBadRequestWithinTheHeaderLimit) {
  const auto& c = GetParam();
  http::Settings s = fastSettings();
  s.maxHeaderBytes = 64 * 1024;
  for (const bool streamed : {false, true}) {
    TestServer server;
    server.start(s, streamed ? streamedHandler("ignored") : fixedHandler("ignored"));
    RawConnection conn(server.port());
    std::size_t sent = 0;
    std::thread sender([&] { sent = flood(conn, c.prefix, c.filler, 64 * 1024 * 1024); });
    const RawResponse r = conn.readResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << c.name << (streamed ? " streamed" : " buffered");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_TRUE(conn.waitClosed(3000ms));
    sender.join();
    // Refused long before the flood ended: what the server held is bounded
    // by the limit, not by what the client sent.
    EXPECT_LT(sent, std::size_t{16} * 1024 * 1024) << c.name;
    EXPECT_EQ(rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "ignored");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EndlessFramingTest,
    ::testing::Values(
        EndlessCase{"ChunkExtensionOnGet", "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", 'e'},
        EndlessCase{"ChunkSizeOnPost", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", '0'},
        EndlessCase{"SecondChunkLine",
                    "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;x=", 'y'},
        EndlessCase{"TrailerField", "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", 'v'}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// A trailer section of many short fields counts against the header limit too.
TEST(HttpHostileFraming, TrailerSectionOverTheLimitIsRefused) {
  http::Settings s = fastSettings();
  s.maxHeaderBytes = 16 * 1024;
  TestServer server;
  server.start(s, fixedHandler("ignored"));
  std::string request = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
  for (int i = 0; i < 1000; ++i) request += "X-T" + std::to_string(i) + ": some value\r\n";
  request += "\r\n";
  RawConnection conn(server.port());
  std::thread sender([&] { conn.send(request); });
  const RawResponse r = conn.readResponse();
  sender.join();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(conn.waitClosed(3000ms));
}

// A trailer inside the limit is still read and the connection kept.
TEST(HttpHostileFraming, TrailerWithinTheLimitKeepsTheConnection) {
  TestServer server;
  server.start(fastSettings(), fixedHandler("ignored"));
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
                        "X-T: " + std::string(60000, 't') + "\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  const RawResponse first = conn.readResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.hasHeader("Connection"));
  EXPECT_EQ(conn.readResponse().body, "ignored");
}

// ---------------------------------------------------------------- trailer fields too long for the field store

struct LongTrailerCase {
  std::string name;
  http::Handler (*handler)();
  int status;
  bool bodyError;  // the handler saw the read fail
};

http::Handler unreadBody() { return fixedHandler("ignored"); }
http::Handler readBody() { return echoHandler(); }

class LongTrailerTest : public ::testing::TestWithParam<LongTrailerCase> {};

TEST_P(LongTrailerTest, NeverEscapesAsAFailure) {
  const auto& c = GetParam();
  TestServer server;
  StderrCapture log;
  server.start(fastSettings(), c.handler());
  RawConnection conn(server.port());
  std::thread sender([&] {
    conn.send("POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Long: " +
              std::string(70000, 'l') + "\r\n\r\nGET /behind HTTP/1.1\r\nHost: t\r\n\r\n");
  });
  const RawResponse r = conn.readResponse();
  sender.join();
  EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
  EXPECT_EQ(r.header("Connection"), "close");  // the request behind it is not silently dropped
  EXPECT_EQ(r.hasHeader("X-Body-Error"), c.bodyError);
  EXPECT_TRUE(conn.waitClosed(3000ms));
  EXPECT_EQ(rawExchange(server.port(), "GET /after HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Handlers, LongTrailerTest,
                         ::testing::Values(LongTrailerCase{"BodyUnread", unreadBody, 400, false},
                                           LongTrailerCase{"BodyRead", readBody, 200, true}),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

// ---------------------------------------------------------------- the head says when the connection closes

struct AnnouncedCase {
  std::string name;
  std::string request;  // sent whole, followed by a GET
  bool streamed;
  bool kept;
};
class AnnouncedCloseTest : public ::testing::TestWithParam<AnnouncedCase> {};

TEST_P(AnnouncedCloseTest, HeadSaysWhetherTheConnectionStays) {
  const auto& c = GetParam();
  TestServer server;
  server.start(fastSettings(), c.streamed ? streamedHandler("ignored") : fixedHandler("ignored"));
  RawConnection conn(server.port());
  std::thread sender([&] { conn.send(c.request + "GET /behind HTTP/1.1\r\nHost: t\r\n\r\n"); });
  const RawResponse r = conn.readResponse();
  sender.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ignored");
  if (c.kept) {
    EXPECT_FALSE(r.hasHeader("Connection"));
    EXPECT_EQ(conn.readResponse().body, "ignored");
  } else {
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.waitClosed(3000ms));
  }
}

std::string postOf(std::size_t size) {
  return "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, AnnouncedCloseTest,
    ::testing::Values(AnnouncedCase{"StreamedSmallBody", postOf(1000), true, true},
                      AnnouncedCase{"StreamedBodyAtAllowance", postOf(256 * 1024), true, true},
                      AnnouncedCase{"StreamedBodyOverAllowance", postOf(256 * 1024 + 1), true, false},
                      AnnouncedCase{"BufferedBodyOverAllowance", postOf(300 * 1024), false, false},
                      AnnouncedCase{"StreamedContinueNeverSent",
                                    "POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                                    true, false}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// A handler that writes its head first and reads the body after still gets
// the whole body: what was read to settle the connection is held for it.
TEST(HttpHostileFraming, BodyReadToSettleIsHeldForTheHandler) {
  TestServer server;
  server.start(fastSettings(), [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    w.header().set("Content-Length", "14");
    co_await w.write("head;");
    std::string body;
    std::array<char, 7> piece;
    for (;;) {
      const auto r = co_await req.body().read(piece);
      body.append(piece.data(), r.n);
      if (r.ec) break;
    }
    co_await w.write(body);
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n5\r\n-held\r\n0\r\n\r\n"
                        "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.body, "head;body-held");
  EXPECT_FALSE(r.hasHeader("Connection"));
}

// ---------------------------------------------------------------- empty lines before a request

TEST(HttpHostileFraming, EmptyLinesBeforeARequestAreIgnored) {
  TestServer server;
  server.start(fastSettings(), echoHandler());
  EXPECT_EQ(rawExchange(server.port(), "\r\nGET /one HTTP/1.1\r\nHost: t\r\n\r\n").body, "GET /one\n");
  EXPECT_EQ(rawExchange(server.port(), "\r\n\r\n\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n").body, "GET /two\n");
  RawConnection conn(server.port());
  // A client that ends a POST body with an extra CRLF.
  ASSERT_TRUE(conn.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi\r\n"));
  EXPECT_EQ(conn.readResponse().body, "POST /p\nhi");
  ASSERT_TRUE(conn.send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().body, "GET /after\n");
  // The CRLF alone, split from its request.
  RawConnection split(server.port());
  ASSERT_TRUE(split.send("\r"));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(split.send("\nGET /split HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(split.readResponse().body, "GET /split\n");
}

// ---------------------------------------------------------------- inside an upload

std::string uploadHead(std::string_view id) {
  return "POST /?progressId=" + std::string(id) +
         " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n";
}

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Hostile framing inside an upload is the upload's read failure: the record is
// failed and complete, the reply the error page. A trailer fault after the
// closing boundary comes after the upload took its file: its reply stands,
// and the connection closes after it.
TEST(HttpHostileFraming, UploadsMeetHostileFramingOnTheirOwnPaths) {
  TempTree tree;
  tree.write("a.txt", "old content");
  http::Settings s = fastSettings();
  s.maxHeaderBytes = 64 * 1024;
  TestServer server;
  server.start(s, appHandler(tree.path()));
  const std::string start =
      chunk("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nnew ");
  {
    RawConnection conn(server.port());
    std::thread sender([&] { conn.send(uploadHead("hostile-ext") + start + "10;" + std::string(200 * 1024, 'e')); });
    const RawResponse r = conn.readResponse();
    sender.join();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    const auto rec = testing::progressRegistry().snapshot("hostile-ext");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->Complete);
    EXPECT_FALSE(rec->Error.empty());
  }
  {
    RawConnection conn(server.port());
    std::thread sender([&] {
      conn.send(uploadHead("hostile-trailer") + start + chunk("more\r\n--XyZ--\r\n") + "0\r\nX-Long: " +
                std::string(70000, 'l') + "\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
    });
    const RawResponse r = conn.readResponse();
    sender.join();
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.waitClosed(3000ms));
    const auto rec = testing::progressRegistry().snapshot("hostile-trailer");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->Complete);
    EXPECT_TRUE(rec->Error.empty());
  }
}

}  // namespace
}  // namespace mossgate::testing
