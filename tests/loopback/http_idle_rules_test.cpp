// What a connection may hold and for how long, with millisecond settings: a
// connection with no request begun (the first one included) is closed at the
// idle time-out; a head must be whole within the header time-out; unfinished
// heads share one pool of bytes, the oldest giving way; the longest idle
// connections make room when the connection budget is spent; a body or a
// reply that stops moving is cut at the progress time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/sanitized.h"
#include "support/test_handlers.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace idle_rules {
namespace {

using Clock = std::chrono::steady_clock;

http::Settings ruleSettings() {
  http::Settings s = fastSettings();
  s.readTimeout = 10s;
  s.writeTimeout = 10s;
  s.idleTimeout = 10s;
  s.headerTimeout = 10s;
  s.progressTimeout = 10s;
  return s;
}

// About size bytes of 1000-byte field lines.
std::string paddingFields(std::size_t size) {
  std::string fields;
  for (int i = 0; fields.size() < size; ++i)
    fields += "X-Pad-" + std::to_string(i) + ": " + std::string(985, 'p') + "\r\n";
  return fields;
}

// A head of about size bytes, without the empty line that would end it.
std::string unfinishedHead(std::size_t size) { return "GET /pool HTTP/1.1\r\nHost: t\r\n" + paddingFields(size); }

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <typename Predicate>
bool holdsWithin(Predicate predicate, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A plain client socket to 127.0.0.1:port with a small receive window, for
// reading at a pace of the test's choosing; -1 on failure.
int slowReaderSocket(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int window = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpIdleRules, SilentNewConnectionIsClosedAtTheIdleTimeout) {
  http::Settings s = ruleSettings();
  s.idleTimeout = 200ms;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection conn(server.port());
  const auto start = Clock::now();
  EXPECT_FALSE(conn.waitClosed(100ms));
  EXPECT_TRUE(conn.waitClosed(3000ms)) << "a connection that sent nothing outlived the idle time-out";
  EXPECT_LT(msSince(start), 3000);
  EXPECT_TRUE(conn.unread().empty());
}

TEST(HttpIdleRules, HeadMustBeWholeWithinTheHeaderTimeout) {
  http::Settings s = ruleSettings();
  s.headerTimeout = 300ms;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHo"));
  const auto start = Clock::now();
  // Bytes trickling in do not extend it: it runs from the head's first byte.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = conn.waitClosed(50ms);
    if (!closed) conn.send("x");
  }
  EXPECT_TRUE(closed || conn.waitClosed(1000ms)) << "a head trickled in for 2 s was not cut off";
  EXPECT_GE(msSince(start), 250);
  EXPECT_LT(msSince(start), 1500);
  EXPECT_TRUE(conn.unread().empty());
}

TEST(HttpIdleRules, HeaderTimeoutRunsFromTheFirstByteNotFromTheConnection) {
  http::Settings s = ruleSettings();
  s.idleTimeout = 400ms;
  s.headerTimeout = 400ms;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection conn(server.port());
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(conn.send("GET /late HTTP/1.1\r\n"));
  std::this_thread::sleep_for(250ms);  // 500 ms after connecting: past the idle time-out
  ASSERT_TRUE(conn.send("Host: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().body, "GET /late\n");
  // Kept open, the next request again has the idle time-out to begin.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(conn.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().body, "GET /again\n");
  EXPECT_TRUE(conn.waitClosed(3000ms));
}

// A connection waiting for the rest of a head keeps only the bytes that came;
// each piece after a pause finds it waiting so. The head is served whole
// wherever the pieces split it (its end too), and so is the next request on
// the same connection.
TEST(HttpIdleRules, HeadSentInPiecesAfterPausesIsServedWhole) {
  TestServer server;
  server.start(ruleSettings(), echoHandler());
  struct Case {
    std::size_t piece, padding;  // bytes per send; length of a long field in the head
  };
  const std::string second = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{1000, 5000}, Case{4097, 5000}}) {
    const std::string first =
        "GET /pieces HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(c.padding, 'l') + "\r\n\r\n";
    RawConnection conn(server.port());
    const auto sendInPieces = [&](const std::string& head, std::size_t size) {
      for (std::size_t at = 0; at < head.size(); at += size) {
        if (!conn.send(head.substr(at, size))) return false;
        std::this_thread::sleep_for(2ms);
      }
      return true;
    };
    ASSERT_TRUE(sendInPieces(first, c.piece)) << "pieces of " << c.piece;
    EXPECT_EQ(conn.readResponse().body, "GET /pieces\n") << "pieces of " << c.piece;
    ASSERT_TRUE(sendInPieces(second, second.size() - 2)) << "pieces of " << c.piece;
    EXPECT_EQ(conn.readResponse().body, "GET /next\n") << "pieces of " << c.piece;
  }
}

TEST(HttpIdleRules, OldestUnfinishedHeadGivesWayToANewOne) {
  http::Settings s = ruleSettings();
  s.headerPoolBytes = 384 * 1024;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection oldest(server.port());
  ASSERT_TRUE(oldest.send(unfinishedHead(200 * 1024)));
  std::this_thread::sleep_for(200ms);  // read whole by the server
  EXPECT_FALSE(oldest.waitClosed(50ms));

  RawConnection newer(server.port());
  ASSERT_TRUE(newer.send(unfinishedHead(200 * 1024)));
  EXPECT_TRUE(oldest.waitClosed(3000ms)) << "the pool held both heads";
  EXPECT_TRUE(oldest.unread().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << oldest.unread();

  // A head that comes at once is not held up, and the newer head completes.
  EXPECT_EQ(rawExchange(server.port(), "GET /fresh HTTP/1.1\r\nHost: t\r\n\r\n").body, "GET /fresh\n");
  ASSERT_TRUE(newer.send("\r\n"));
  const RawResponse r = newer.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /pool\n");
}

TEST(HttpIdleRules, HeadLargerThanThePoolIsRefused) {
  http::Settings s = ruleSettings();
  s.headerPoolBytes = 128 * 1024;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection conn(server.port());
  conn.send(unfinishedHead(400 * 1024) + "\r\n");
  EXPECT_TRUE(conn.waitClosed(3000ms));
  EXPECT_TRUE(conn.unread().starts_with("HTTP/1.1 431 ")) << conn.unread().substr(0, 200);
  // What it held went back to the pool: a head that fits is served.
  const std::string fits = "GET /after HTTP/1.1\r\nHost: t\r\n" + paddingFields(64 * 1024) + "\r\n";
  EXPECT_EQ(rawExchange(server.port(), fits).status, 200);
}

// A whole head keeps its buffer, its copy and its fields while its request
// is served; for a head of many short fields that is many times its size.
// Such a head holds its place in the pool until its reply ends, so that a
// client whose reply stalls cannot make the server hold heads past the pool.
TEST(HttpIdleRules, WholeHeadHeldByAStalledReplyKeepsItsPlaceInThePool) {
  http::Settings s = ruleSettings();
  s.headerPoolBytes = 4 << 20;
  TestServer server;
  server.start(s, [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    if (req.path != "/hold") {
      co_await w.write("ok");
      co_return;
    }
    constexpr int kPieces = 1024;
    const std::string piece(64 * 1024, 'h');
    w.header().set("Content-Length", std::to_string(kPieces * piece.size()));
    w.writeHeader(200);
    for (int i = 0; i < kPieces; ++i)
      if (co_await w.write(piece)) co_return;
  });
  // 20,000 empty fields: an 80 KB head whose fields take about 2.6 MB.
  std::string manyFields = "GET /hold HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 20000; ++i) manyFields += "a:\r\n";
  manyFields += "\r\n";

  auto holder = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(holder->send(manyFields));
  ASSERT_TRUE(holder->readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 ")) << "the first head is served";
  // holder reads no more: its reply stalls with its head held.

  RawConnection second(server.port());
  ASSERT_TRUE(second.send(manyFields));
  EXPECT_TRUE(second.waitClosed(3000ms)) << "a second such head was served beside the first";
  EXPECT_TRUE(second.unread().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << second.unread().substr(0, 200);
  // An everyday head never waits on the pool.
  EXPECT_EQ(rawExchange(server.port(), "GET /small HTTP/1.1\r\nHost: t\r\n\r\n").body, "ok");

  // Once the stalled reply ends, its place is free again.
  holder.reset();
  bool served = false;
  for (int attempt = 0; attempt < 60 && !served; ++attempt) {
    RawConnection again(server.port());
    ASSERT_TRUE(again.send(manyFields));
    served = again.readUntil("\r\n").starts_with("HTTP/1.1 200 ");
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served) << "the pool kept the stalled head's bytes after its reply ended";
}

TEST(HttpIdleRules, LongestIdleConnectionsMakeRoomForNewOnes) {
  http::Settings s = ruleSettings();
  s.maxConnections = 8;
  TestServer server;
  server.start(s, echoHandler());

  // A head begun first: not idle, so never closed to make room.
  RawConnection begun(server.port());
  ASSERT_TRUE(begun.send("GET /begun HTTP/1.1\r\n"));
  // A kept connection, idle after one request, then silent new ones.
  std::vector<std::unique_ptr<RawConnection>> idle;
  idle.push_back(std::make_unique<RawConnection>(server.port()));
  ASSERT_TRUE(idle.back()->send("GET /kept HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(idle.back()->readResponse().status, 200);
  for (int i = 0; i < 11; ++i) {
    std::this_thread::sleep_for(30ms);  // each waiting before the next comes
    idle.push_back(std::make_unique<RawConnection>(server.port()));
  }
  std::this_thread::sleep_for(100ms);
  const RawResponse fresh = rawExchange(server.port(), "GET /fresh HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fresh.body, "GET /fresh\n");

  // 14 connections were taken with room for 8: at least the five longest
  // idle went, the kept one first; the newest and the begun head stayed.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(idle[i]->waitClosed(2000ms)) << "idle connection " << i << " kept";
  for (int i = 8; i < 12; ++i) EXPECT_FALSE(idle[i]->waitClosed(50ms)) << "idle connection " << i << " closed";
  EXPECT_FALSE(begun.waitClosed(50ms));
  ASSERT_TRUE(begun.send("Host: t\r\n\r\n"));
  EXPECT_EQ(begun.readResponse().body, "GET /begun\n");
}

// Right after its reply a kept connection waits for the next request with
// its coroutine kept; it is still idle, and goes first to make room.
TEST(HttpIdleRules, ConnectionJustAfterItsReplyMakesRoomFirst) {
  http::Settings s = ruleSettings();
  s.maxConnections = 4;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection kept(server.port());
  for (int i = 0; i < 2; ++i) {  // the second comes to a connection that waited for it
    ASSERT_TRUE(kept.send("GET /kept HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(kept.readResponse().status, 200);
  }
  // At once, while it waits on from its reply: one more than there is room for.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
  EXPECT_TRUE(kept.waitClosed(2000ms)) << "the connection idle the longest was kept";
  for (auto& c : silent) EXPECT_FALSE(c->waitClosed(50ms));
  ASSERT_TRUE(silent.back()->send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(silent.back()->readResponse().body, "GET /late\n");
}

TEST(HttpIdleRules, IdleConnectionGivesItsDescriptorWhenAcceptRunsOut) {
  // Takes every descriptor of this process (see HttpServer.AcceptOutOfDescriptorsIsRetried).
  if (kSanitized) GTEST_SKIP() << "needs every descriptor of this process; not under AddressSanitizer";
  StderrCapture captured;
  TestServer server;
  server.start(ruleSettings(), echoHandler());
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(idle.readResponse().body, "GET /first\n");
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(second, 0);

  DescriptorsTaken taken;
  ASSERT_TRUE(taken.taken());
  const bool connected = connectToLoopback(second, server.port());
  const std::string request = "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const bool sent = connected && ::send(second, request.data(), request.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(request.size());
  // The idle connection stays open on this side: only the server can free
  // the descriptor the second client needs.
  std::string secondBytes;
  const timeval wait{3, 0};
  ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char piece[4096];
  for (ssize_t n; sent && (n = ::recv(second, piece, sizeof piece, 0)) > 0;)
    secondBytes.append(piece, static_cast<std::size_t>(n));
  ::close(second);
  taken.giveBack();
  ASSERT_TRUE(sent);
  EXPECT_NE(secondBytes.find("\r\n\r\nGET /second\n"), std::string::npos) << secondBytes;
  EXPECT_TRUE(idle.waitClosed(1000ms)) << "the idle connection was kept";
  EXPECT_NE(captured.text().find("too many open files; retrying in 5ms"), std::string::npos) << captured.text();
}

TEST(HttpIdleRules, BodyThatStopsIsCutAtTheProgressTimeout) {
  http::Settings s = ruleSettings();
  s.progressTimeout = 300ms;
  TestServer server;
  server.start(s, echoHandler());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab"));
  // A byte every 100 ms is progress: the body is read on for a second.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(conn.waitClosed(100ms)) << "cut while the body still moved, after " << i * 100 << " ms";
    conn.send("c");
  }
  const auto stopped = Clock::now();
  EXPECT_TRUE(conn.waitClosed(3000ms)) << "a body that stopped was not cut";
  EXPECT_GE(msSince(stopped), 200);
  EXPECT_LT(msSince(stopped), 2000);
  // The reply to the cut request names the failed read, or none comes.
  if (!conn.unread().empty()) {
    EXPECT_NE(conn.unread().find("X-Body-Error: "), std::string::npos) << conn.unread();
  }
}

// Outcome of a handler's sending: 0 still going, 1 a send failed, 2 all sent.
struct SendOutcome {
  std::atomic<int> state{0};
  std::atomic<long> failedAfterMs{-1};
};

http::Handler streamingHandler(SendOutcome& out, const std::string* file) {
  return [&out, file](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    const auto start = Clock::now();
    constexpr std::int64_t kSize = 256 << 20;
    w.header().set("Content-Length", std::to_string(kSize));
    error_code ec;
    if (file) {
      const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
      ec = co_await w.sendFile(fd, 0, kSize);
      ::close(fd);
    } else {
      const std::string piece(1 << 20, 'w');
      for (int i = 0; i < 256 && !ec; ++i) ec = co_await w.write(piece);
    }
    if (ec) out.failedAfterMs = msSince(start);
    out.state = ec ? 1 : 2;
  };
}

struct StallCase {
  std::string name;
  bool sendFile;
};
class HttpStalledReplyTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(HttpStalledReplyTest, ReaderThatStopsIsCutAtTheProgressTimeout) {
  TempTree tree;
  const std::string file = tree.path("big.bin");
  if (GetParam().sendFile) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);  // sparse: no disk used
    ::close(fd);
  }
  http::Settings s = ruleSettings();
  s.progressTimeout = 600ms;
  SendOutcome out;
  TestServer server;
  server.start(s, streamingHandler(out, GetParam().sendFile ? &file : nullptr));
  const int fd = slowReaderSocket(server.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // A slow reader that keeps taking bytes (5 MB/s) is not cut.
  std::vector<char> scratch(512 * 1024);
  const auto start = Clock::now();
  std::size_t taken = 0;
  while (msSince(start) < 1500) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) taken += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(out.state.load(), 0) << "a reader that still read was cut after " << out.failedAfterMs.load() << " ms";
  EXPECT_GT(taken, 1u << 20);

  // Once it stops reading, the send fails at the progress time-out.
  const auto stopped = Clock::now();
  EXPECT_TRUE(holdsWithin([&] { return out.state != 0; }, 5s));
  EXPECT_EQ(out.state.load(), 1);
  EXPECT_LT(msSince(stopped), 3000);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sends, HttpStalledReplyTest,
                         ::testing::Values(StallCase{"Write", false}, StallCase{"SendFile", true}),
                         [](const auto& stall) { return stall.param.name; });

}  // namespace
}  // namespace idle_rules
}  // namespace mossgate::testing
