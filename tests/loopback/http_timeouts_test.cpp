// Time-outs with millisecond settings: idle connections, slow headers, slow
// bodies, clients that stop reading, clients that vanish.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "support/case_printer.h"
#include "support/test_handlers.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

using Clock = std::chrono::steady_clock;

http::Settings timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write, std::chrono::milliseconds idle) {
  http::Settings s = fastSettings();
  s.readTimeout = read;
  s.writeTimeout = write;
  s.idleTimeout = idle;
  return s;
}

TEST(HttpTimeouts, IdleConnectionIsClosedAfterIdleTimeout) {
  TestServer server;
  server.start(timeouts(5000ms, 5000ms, 200ms), echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().status, 200);
  const auto start = Clock::now();
  EXPECT_FALSE(conn.waitClosed(100ms));
  EXPECT_TRUE(conn.waitClosed(3000ms));
  EXPECT_LT(Clock::now() - start, 3000ms);
  EXPECT_TRUE(conn.unread().empty());
}

TEST(HttpTimeouts, FirstRequestHasTheIdleTimeoutToBegin) {
  TestServer server;
  server.start(timeouts(1500ms, 5000ms, 800ms), echoHandler());
  RawConnection conn(server.port());
  EXPECT_FALSE(conn.waitClosed(400ms));  // within the idle time-out
  ASSERT_TRUE(conn.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().body, "GET /late\n");
}

TEST(HttpTimeouts, SilentNewConnectionIsClosedAfterIdleTimeout) {
  TestServer server;
  server.start(timeouts(5000ms, 5000ms, 300ms), echoHandler());
  RawConnection conn(server.port());
  const auto start = Clock::now();
  EXPECT_TRUE(conn.waitClosed(3000ms));
  EXPECT_LT(Clock::now() - start, 3000ms);
  EXPECT_TRUE(conn.unread().empty());
}

TEST(HttpTimeouts, SlowHeaderIsCutOffWithoutReply) {
  TestServer server;
  server.start(timeouts(300ms, 5000ms, 5000ms), echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHo"));
  const auto start = Clock::now();
  // Trickling bytes does not extend the time-out: it runs from the start.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    conn.send("x");
  }
  EXPECT_TRUE(conn.waitClosed(3000ms));
  EXPECT_LT(Clock::now() - start, 2000ms);
  EXPECT_TRUE(conn.unread().empty());
}

TEST(HttpTimeouts, ReadTimeoutOfALaterRequestStartsWithItsFirstByte) {
  TestServer server;
  server.start(timeouts(400ms, 5000ms, 5000ms), echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().status, 200);
  EXPECT_FALSE(conn.waitClosed(600ms));  // longer than the read time-out: idle rules here
  ASSERT_TRUE(conn.send("GET /2 HTTP/1.1\r\n"));
  EXPECT_TRUE(conn.waitClosed(3000ms));
}

// The handler reads a body that stops arriving: its read fails, and the
// connection is closed after its reply.
TEST(HttpTimeouts, BodyReadAfterReadTimeoutFails) {
  TestServer server;
  server.start(timeouts(300ms, 5000ms, 5000ms), echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial"));
  const auto start = Clock::now();
  // The connection is closed by the time-out, so the reply cannot come; the
  // server must not hang on it either.
  EXPECT_TRUE(conn.waitClosed(3000ms));
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_EQ(rawExchange(server.port(), "GET /next HTTP/1.1\r\nHost: t\r\n\r\n").body, "GET /next\n");
}

TEST(HttpTimeouts, BodyReadErrorReachesTheHandler) {
  std::mutex mutex;
  std::string seen;
  TestServer server;
  server.start(timeouts(300ms, 5000ms, 5000ms), [&](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    std::array<char, 64> buf;
    std::size_t total = 0;
    error_code ec;
    for (;;) {
      const auto r = co_await req.body().read(buf);
      total += r.n;
      if (r.ec) {
        ec = r.ec;
        break;
      }
    }
    // Asked again, the read fails the same way.
    const auto again = co_await req.body().read(buf);
    {
      std::lock_guard lock(mutex);
      seen = std::to_string(total) + (ec == asio::error::eof ? " eof" : " failed") +
             (again.ec == ec && again.n == 0 ? " same" : " different");
    }
    co_await w.write("x");
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\n0123456789"));
  EXPECT_TRUE(conn.waitClosed(3000ms));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "10 failed same");
}

// A client that never reads a large streamed reply: the handler's write
// fails once the write time-out has passed.
TEST(HttpTimeouts, WriteTimeoutFailsTheHandlersWrites) {
  std::atomic<int> outcome{0};  // 1: a write failed, 2: everything was written
  TestServer server;
  server.start(timeouts(5000ms, 300ms, 5000ms), [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    const std::string piece(1 << 20, 'w');
    w.header().set("Content-Length", std::to_string(512 * piece.size()));
    for (int i = 0; i < 512; ++i) {
      if (co_await w.write(piece)) {
        outcome = 1;
        co_return;
      }
    }
    outcome = 2;
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto start = Clock::now();
  while (outcome == 0 && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HttpTimeouts, WriteTimeoutFailsSendFile) {
  TempTree tree;
  tree.write("big.bin", std::string(64 << 20, 'f'));
  std::atomic<int> outcome{0};
  TestServer server;
  server.start(timeouts(5000ms, 300ms, 5000ms), [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    const int fd = ::open(tree.path("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    w.header().set("Content-Length", std::to_string(64 << 20));
    const error_code ec = co_await w.sendFile(fd, 0, 64 << 20);
    ::close(fd);
    outcome = ec ? 1 : 2;
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto start = Clock::now();
  while (outcome == 0 && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_LT(Clock::now() - start, 3s);
}

struct VanishCase {
  std::string name;
  std::string partial;
};
class VanishTest : public ::testing::TestWithParam<VanishCase> {};

TEST_P(VanishTest, ServerGoesOnServing) {
  TestServer server;
  server.start(timeouts(2000ms, 2000ms, 2000ms), echoHandler());
  for (int i = 0; i < 20; ++i) {
    RawConnection conn(server.port());
    conn.send(GetParam().partial);
  }  // each closes here, mid-request
  const RawResponse r = rawExchange(server.port(), "GET /still HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.body, "GET /still\n");
}

INSTANTIATE_TEST_SUITE_P(
    Points, VanishTest,
    ::testing::Values(VanishCase{"Nothing", ""}, VanishCase{"MidRequestLine", "GET /a"},
                      VanishCase{"MidHeader", "GET / HTTP/1.1\r\nHost: t\r\nX-A: "},
                      VanishCase{"MidBody", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc"},
                      VanishCase{"MidChunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nab"},
                      VanishCase{"AfterWholeRequest", "GET / HTTP/1.1\r\nHost: t\r\n\r\n"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace mossgate::testing
