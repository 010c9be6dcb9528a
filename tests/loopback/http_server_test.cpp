// The server itself and its response writer: listening and its errors,
// handler failures, accept failures, and what a handler's calls put on the
// wire (status lines, fields fixed by writeHeader, buffered and streamed
// bodies, content typing, sendFile).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/sys_file.h"
#include "http/server.h"
#include "support/case_printer.h"
#include "support/sanitized.h"
#include "support/test_handlers.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

// ---------------------------------------------------------------- listening

TEST(HttpServer, PortZeroPicksAFreePort) {
  http::Settings s = fastSettings();
  s.port = 0;
  http::Server server(s, fixedHandler("x"));
  EXPECT_TRUE(server.listen());
  EXPECT_NE(server.localPort(), 0);
}

TEST(HttpServer, PortInUseIsReportedInNetworkWords) {
  TestServer first;
  first.start(fastSettings(), fixedHandler("x"));
  http::Settings s = fastSettings();
  s.port = first.port();
  http::Server second(s, fixedHandler("y"));
  EXPECT_EQ(base::describe(second.listen().error()), "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");
}

struct BadPortCase {
  std::int64_t port;
  std::string text;
};
void PrintTo(const BadPortCase& c, std::ostream* os) { *os << c.port; }
class BadPortTest : public ::testing::TestWithParam<BadPortCase> {};

TEST_P(BadPortTest, RefusedBeforeBinding) {
  http::Settings s = fastSettings();
  s.port = GetParam().port;
  http::Server server(s, fixedHandler("x"));
  EXPECT_EQ(base::describe(server.listen().error()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Ports, BadPortTest,
                         ::testing::Values(BadPortCase{70000, "listen tcp: address 70000: invalid port"},
                                           BadPortCase{65536, "listen tcp: address 65536: invalid port"},
                                           BadPortCase{-1, "listen tcp: address -1: invalid port"}));

TEST(HttpServer, ServesOnIpv6LoopbackToo) {
  TestServer server;
  server.start(fastSettings(), fixedHandler("both"));
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server.port());
  addr.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.substr(reply.size() - 4), "both");
}

TEST(HttpServer, StopEndsServeWithEmptyText) {
  TestServer server;
  server.start(fastSettings(), fixedHandler("x"));
  EXPECT_EQ(rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "x");
  EXPECT_EQ(server.stop(), "");
}

// ---------------------------------------------------------------- loops and housekeeping

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each loop, the blocking pool and the housekeeping belong to the server:
// once serve() has returned nothing of them is left, for a second server as
// for the first.
TEST(HttpServer, StoppingEndsEveryThreadAndTimerItStarted) {
  TempTree tree;
  tree.write("f.txt", "file");
  tree.mkdir("d");
  const std::size_t before = threadsOfThisProcess();
  for (int round = 0; round < 2; ++round) {
    http::Settings settings = fastSettings();
    settings.threads = 3;
    std::atomic<int> runs{0};
    auto server = std::make_unique<http::Server>(settings, appHandler(tree.path()));
    server->every(1ms, [&runs] { ++runs; });
    ASSERT_TRUE(server->listen());
    std::thread serving([&] { EXPECT_TRUE(server->serve()); });
    // A file (its descriptor kept, with the sweep's timer) and a listing
    // (read on the blocking pool), on every loop.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rawExchange(server->localPort(), "GET /f.txt HTTP/1.1\r\nHost: t\r\n\r\n").body, "file");
      EXPECT_EQ(rawExchange(server->localPort(), "GET /d/ HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
    }
    EXPECT_GE(threadsOfThisProcess(), before + 3 + settings.blockingThreads - 1);  // serve()'s own thread runs a loop
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runs < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(runs.load(), 3) << "housekeeping runs every interval while serving";
    server->stop();
    serving.join();
    const int atStop = runs;
    EXPECT_EQ(threadsOfThisProcess(), before) << "round " << round;
    server.reset();
    EXPECT_EQ(runs.load(), atStop) << "housekeeping ends with serve()";
  }
}

TEST(HttpServer, HousekeepingWaitsOneIntervalBeforeItsFirstRun) {
  std::atomic<int> runs{0};
  http::Server server(fastSettings(), fixedHandler("x"));
  server.every(1h, [&runs] { ++runs; });
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  EXPECT_EQ(rawExchange(server.localPort(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "x");
  server.stop();
  serving.join();
  EXPECT_EQ(runs.load(), 0);
}

// ---------------------------------------------------------------- failures

TEST(HttpServer, ThrowingHandlerEndsOnlyItsConnectionAndIsLogged) {
  StderrCapture captured;
  TestServer server;
  server.start(fastSettings(), [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    if (req.path == "/boom") throw std::runtime_error("index out of range");
    co_await w.write("fine");
  });
  RawConnection other(server.port());  // an unrelated connection, kept open throughout
  ASSERT_TRUE(other.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(other.readResponse().body, "fine");

  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(conn.waitClosed(2000ms));
  EXPECT_TRUE(conn.unread().empty()) << conn.unread();

  ASSERT_TRUE(other.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(other.readResponse().body, "fine");
  EXPECT_EQ(rawExchange(server.port(), "GET /c HTTP/1.1\r\nHost: t\r\n\r\n").body, "fine");

  const std::string log = captured.text();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: index out of range\n$)")))
      << log;
}

// With the descriptor limit just above what is open, accept fails with
// "too many open files": the server pauses, doubling, logs each retry, and
// serves again once a descriptor is free.
TEST(HttpServer, AcceptOutOfDescriptorsIsRetried) {
  // This test takes every descriptor of its own process, and the sanitizer's
  // runtime then dies for want of one. The retries are still checked under the
  // sanitizer against a child process (DescriptorExhaustion in tests/reliability/).
  if (kSanitized) GTEST_SKIP() << "needs every descriptor of this process; not under AddressSanitizer";
  StderrCapture captured;
  TestServer server;
  http::Settings s = fastSettings();
  s.acceptRetryFirst = 5ms;
  s.acceptRetryMax = 20ms;
  server.start(s, fixedHandler("ok"));

  // The first client is served before the limit; the second client's socket
  // is made before it too and connects once the server has no descriptor left
  // (made after it, the socket would compete for the last free descriptors
  // with whatever the C library opens for a moment on some thread).
  auto first = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(first->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string firstReply = first->readResponse().body;
  // A next request begun: an idle connection would be closed to make room
  // when accept runs out of descriptors, one whose head is arriving is kept.
  ASSERT_TRUE(first->send("GET /next HTTP/1.1\r\n"));
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(second, 0);

  // Take every free descriptor: the server finds none for the second client.
  DescriptorsTaken taken;
  ASSERT_TRUE(taken.taken());
  ASSERT_TRUE(connectToLoopback(second, server.port()));  // the kernel accepts it
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(second, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(150ms);
  first.reset();  // frees the server's descriptor once it sees the close
  std::string secondBytes;
  const timeval wait{3, 0};
  ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char piece[4096];
  while (secondBytes.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t n = ::recv(second, piece, sizeof piece, 0);
    if (n <= 0) break;
    secondBytes.append(piece, static_cast<std::size_t>(n));
  }
  ::close(second);
  taken.giveBack();
  EXPECT_EQ(firstReply, "ok");
  EXPECT_NE(secondBytes.find("\r\n\r\nok"), std::string::npos) << secondBytes;
  const std::string log = captured.text();
  const std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(server.port()) +
                             ": accept4: too many open files; retrying in ";
  EXPECT_NE(log.find(prefix + "5ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + "10ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + "20ms\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(prefix + "40ms\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------- writer

using Script = std::function<asio::awaitable<void>(http::ResponseWriter&, const http::Request&)>;

struct WriterCase {
  std::string name;
  Script script;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> want;  // fields that must be there ("" value: must be absent)
  std::string body;
};

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, PutsOnTheWire) {
  const auto& c = GetParam();
  TestServer server;
  server.start(fastSettings(), c.script);
  const RawResponse r = rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.statusLine, c.statusLine);
  for (const auto& [name, value] : c.want) {
    if (value.empty()) EXPECT_FALSE(r.hasHeader(name)) << name << " in\n" << r.raw;
    else EXPECT_EQ(r.header(name), value) << name << " in\n" << r.raw;
  }
  EXPECT_EQ(r.body, c.body);
  EXPECT_TRUE(r.hasHeader("Date"));
  EXPECT_LE(r.headerCount("Content-Length"), 1);
}

asio::awaitable<void> nothing(http::ResponseWriter&, const http::Request&) { co_return; }

INSTANTIATE_TEST_SUITE_P(
    Calls, WriterTest,
    ::testing::Values(
        WriterCase{"WroteNothing", nothing, "HTTP/1.1 200 OK", {{"Content-Length", "0"}, {"Content-Type", ""}}, ""},
        WriterCase{"StatusOnly",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.writeHeader(404);
                     co_return;
                   },
                   "HTTP/1.1 404 Not Found", {{"Content-Length", "0"}}, ""},
        WriterCase{"NoContentHasNoLength",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("Content-Length", "5");
                     w.writeHeader(204);
                     co_await w.write("never");
                   },
                   "HTTP/1.1 204 No Content", {{"Content-Length", ""}}, ""},
        WriterCase{"NotModifiedHasNoLength",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("Content-Length", "5");
                     w.header().set("ETag", "\"x\"");
                     w.writeHeader(304);
                     co_return;
                   },
                   "HTTP/1.1 304 Not Modified", {{"Content-Length", ""}, {"ETag", "\"x\""}}, ""},
        WriterCase{"FirstStatusWins",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.writeHeader(303);
                     w.writeHeader(500);
                     co_await w.write("x");
                   },
                   "HTTP/1.1 303 See Other", {}, "x"},
        WriterCase{"FieldsAfterStatusNotSent",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("X-Before", "1");
                     w.writeHeader(200);
                     w.header().set("X-After", "2");
                     w.header().set("Content-Type", "image/png");
                     co_await w.write("body");
                   },
                   "HTTP/1.1 200 OK",
                   {{"X-Before", "1"}, {"X-After", ""}, {"Content-Type", "text/plain; charset=utf-8"}}, "body"},
        WriterCase{"WriteWithoutStatusSends200",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     co_await w.write("a");
                     w.writeHeader(500);
                     co_await w.write("b");
                   },
                   "HTTP/1.1 200 OK", {{"Content-Length", "2"}}, "ab"},
        WriterCase{"SniffsHtmlDoctype",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     co_await w.write(" \n<!doctype HTML><p>hi");
                   },
                   "HTTP/1.1 200 OK", {{"Content-Type", "text/html; charset=utf-8"}}, " \n<!doctype HTML><p>hi"},
        WriterCase{"SniffsPlainText",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     co_await w.write("<p>not a doctype</p>");
                   },
                   "HTTP/1.1 200 OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "<p>not a doctype</p>"},
        WriterCase{"KeepsHandlersType",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("Content-Type", "application/json");
                     co_await w.write("{}");
                   },
                   "HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, "{}"},
        WriterCase{"RangeReason",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.writeHeader(416);
                     co_return;
                   },
                   "HTTP/1.1 416 Requested Range Not Satisfiable", {}, ""},
        WriterCase{"UnknownReason",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.writeHeader(599);
                     co_return;
                   },
                   "HTTP/1.1 599 status code 599", {}, ""},
        WriterCase{"StreamedWithDeclaredLength",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("Content-Length", "6");
                     co_await w.write("abc");
                     co_await w.write("def");
                   },
                   "HTTP/1.1 200 OK", {{"Content-Length", "6"}}, "abcdef"},
        WriterCase{"WriteBeyondDeclaredLengthFails",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("Content-Length", "3");
                     co_await w.write("abc");
                     const error_code ec = co_await w.write("d");
                     w.header().set("X-Ignored", ec ? "failed" : "accepted");
                   },
                   "HTTP/1.1 200 OK", {{"Content-Length", "3"}, {"X-Ignored", ""}}, "abc"},
        WriterCase{"LineBreaksInValuesNeutralised",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     w.header().set("X-Test", std::string("a\r\nInjected: 1\0z", 17));
                     w.header().set("Bad Name", "dropped");
                     co_await w.write("x");
                   },
                   "HTTP/1.1 200 OK", {{"X-Test", "a  Injected: 1 z"}, {"Injected", ""}, {"Bad Name", ""}}, "x"},
        WriterCase{"SendFileNeedsDeclaredLength",
                   [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                     const error_code ec = co_await w.sendFile(0, 0, 1);
                     co_await w.write(ec == asio::error::invalid_argument ? "refused" : "sent");
                   },
                   "HTTP/1.1 200 OK", {}, "refused"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// The head of a streamed reply goes out with the first body byte, before the
// handler has finished.
TEST(HttpWriter, StreamedHeadLeavesWithFirstByte) {
  std::atomic<bool> release{false};
  TestServer server;
  server.start(fastSettings(), [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "10");
    co_await w.write("early");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await w.write("-late");
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string head = conn.readUntil("early");
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  release = true;
  EXPECT_EQ(conn.readUntil("-late"), "-late");
}

struct SendFileCase {
  std::string name;
  std::string content;
  std::int64_t offset, length;
  bool head;
  std::string contentType;  // expected sniffed type
};
class SendFileTest : public ::testing::TestWithParam<SendFileCase> {};

// Keeps the first size bytes of fd's file mapped for the reply, as the
// descriptor cache keeps a small file: a small body is then sent from there.
void keepMapped(http::ResponseWriter& w, int fd, std::size_t size) {
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(at, MAP_FAILED);
  const std::shared_ptr<const void> mapping(at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  w.keep(mapping, fd, {static_cast<const char*>(at), size});
}

// The file's range by sendFile, twice on one connection (the first maybe
// for HEAD); with mapped, the whole file is kept mapped for the reply.
void expectRangeSent(const SendFileCase& c, bool mapped) {
  TempTree tree;
  tree.write("f", c.content);
  TestServer server;
  server.start(fastSettings(), [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    const int fd = ::open(tree.path("f").c_str(), O_RDONLY | O_CLOEXEC);
    if (mapped) keepMapped(w, fd, c.content.size());
    w.header().set("Content-Length", std::to_string(c.length));
    co_await w.sendFile(fd, c.offset, c.length);
    ::close(fd);
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(std::string(c.head ? "HEAD" : "GET") + " /f HTTP/1.1\r\nHost: t\r\n\r\nGET /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  const RawResponse r = conn.readResponse(c.head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
  EXPECT_EQ(r.header("Content-Type"), c.contentType);
  const std::string want = c.content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
  if (c.head) EXPECT_TRUE(r.body.empty());
  else EXPECT_TRUE(r.body == want) << "body differs";
  EXPECT_TRUE(conn.readResponse().body == want);  // the connection is kept and in step
}

TEST_P(SendFileTest, SendsTheRange) { expectRangeSent(GetParam(), false); }

// The same replies when the whole file is kept mapped: a small body is sent
// from the mapping, a large one as before.
TEST_P(SendFileTest, SendsTheRangeFromAMapping) { expectRangeSent(GetParam(), true); }

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31) % 26);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SendFileTest,
    ::testing::Values(SendFileCase{"Whole", "hello world", 0, 11, false, "text/plain; charset=utf-8"},
                      SendFileCase{"Middle", patterned(100000), 1234, 50000, false, "text/plain; charset=utf-8"},
                      SendFileCase{"Large", patterned(8 << 20), 3, (8 << 20) - 10, false, "text/plain; charset=utf-8"},
                      SendFileCase{"HtmlSniffed", "\t<!DOCTYPE html><title>t</title>", 0, 32, false, "text/html; charset=utf-8"},
                      SendFileCase{"Empty", "abc", 1, 0, false, ""},
                      SendFileCase{"Head", "hello world", 0, 11, true, "text/plain; charset=utf-8"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// A file mapped whole that shrinks before its reply is sent: where whole
// pages of the mapping are past the file's end the send fails (EFAULT, not a
// signal that ends the process); the reply sends what the file still has, as
// far as it goes, and fails, closing the connection. The server goes on.
TEST(HttpWriter, MappedFileThatShrankFailsTheReply) {
  const std::string content = patterned(12288);  // three pages, a small body
  for (const std::size_t shrunkTo : {std::size_t{0}, std::size_t{5000}}) {
    TempTree tree;
    tree.write("f", content);
    std::atomic<int> outcome{0};
    TestServer server;
    server.start(fastSettings(), [&](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
      if (req.path != "/f") {
        co_await w.write("alive");
        co_return;
      }
      const int fd = ::open(tree.path("f").c_str(), O_RDONLY | O_CLOEXEC);
      keepMapped(w, fd, content.size());
      EXPECT_EQ(::truncate(tree.path("f").c_str(), static_cast<off_t>(shrunkTo)), 0);
      w.header().set("Content-Length", std::to_string(content.size()));
      const error_code ec = co_await w.sendFile(fd, 0, static_cast<std::int64_t>(content.size()));
      ::close(fd);
      outcome = ec ? 1 : 2;
    });
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("GET /f HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(conn.waitClosed(2000ms)) << shrunkTo;
    EXPECT_EQ(outcome.load(), 1) << shrunkTo;
    const std::string& got = conn.unread();
    const std::size_t bodyAt = got.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << shrunkTo;
    const std::string body = got.substr(bodyAt + 4);
    EXPECT_LT(body.size(), content.size()) << shrunkTo;
    EXPECT_EQ(body.substr(0, shrunkTo), content.substr(0, std::min(shrunkTo, body.size()))) << shrunkTo;
    EXPECT_EQ(rawExchange(server.port(), "GET /alive HTTP/1.1\r\nHost: t\r\n\r\n").body, "alive") << shrunkTo;
  }
}

TEST(HttpWriter, FileShorterThanPromisedClosesTheConnection) {
  TempTree tree;
  tree.write("short", "12345");
  std::atomic<int> outcome{0};
  TestServer server;
  server.start(fastSettings(), [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    const int fd = ::open(tree.path("short").c_str(), O_RDONLY | O_CLOEXEC);
    w.header().set("Content-Length", "10");
    const error_code ec = co_await w.sendFile(fd, 0, 10);
    ::close(fd);
    outcome = ec ? 1 : 2;
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(conn.waitClosed(2000ms));
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_NE(conn.unread().find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(conn.unread().substr(conn.unread().size() - 5), "12345");
}

}  // namespace
}  // namespace mossgate::testing
