// Fuzzes the request target of a GET against the program's real router over
// a served directory that has a secret file beside it. The input is the
// target itself (CR, LF and NUL bytes, which cannot stand in a request line,
// are dropped). A reply that carries the secret's bytes or the system's
// password file, or a 5xx other than the program's own "无法访问文件: "
// page, is a finding; so are redirects that lead there (followed twice).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "upload/progress.h"
#include "loopback_connect.h"

namespace mossgate::server {
std::shared_ptr<http::Router> makeRouter(std::string baseDir, upload::ProgressRegistry& progress);
}  // namespace mossgate::server

namespace {

using namespace std::chrono_literals;
namespace http = mossgate::http;

constexpr std::string_view kSecret = "mossgate-fuzz-secret-never-served";
constexpr std::string_view kPasswd = "root:x:0:0:";

struct Fixture {
  std::string root;
  mossgate::upload::ProgressRegistry progress;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  Fixture() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = "/tmp/mossgate-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(root + "/served/sub");
    std::ofstream(root + "/secret.txt") << kSecret;
    std::ofstream(root + "/served/public.txt") << "public";
    std::ofstream(root + "/served/sub/inner.txt") << "inner";

    auto router = mossgate::server::makeRouter(root + "/served", progress);
    http::Settings s;
    s.port = 0;
    s.readTimeout = 2000ms;
    s.writeTimeout = 2000ms;
    s.idleTimeout = 200ms;
    s.threads = 2;
    server = std::make_unique<http::Server>(
        s, [router](http::ResponseWriter& w, const http::Request& req) { return router->serve(w, req); });
    if (!server->listen()) std::abort();
    port = server->localPort();
    std::thread([this] { server->serve(); }).detach();
  }
};

// Sends one request with Connection: close and reads the reply to the close.
std::string roundTrip(unsigned short port, const std::string& request) {
  const int fd = mossgate::fuzz::connectWithRetry(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char chunk[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server kept the connection open\n");
      __builtin_trap();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

void check(unsigned short port, const std::string& target, int redirectsLeft) {
  const std::string reply =
      roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return;  // refused without a reply
  const int status = std::atoi(reply.c_str() + 9);
  // Only 200 and 206 carry a file's bytes; error pages echo the request path,
  // which may spell the secret out itself.
  if ((status == 200 || status == 206) &&
      (reply.find(kSecret) != std::string::npos || reply.find(kPasswd) != std::string::npos)) {
    std::fprintf(stderr, "a file outside the served tree came back for %s\n", target.c_str());
    __builtin_trap();
  }
  const std::size_t headEnd = reply.find("\r\n\r\n");
  const std::string head = reply.substr(0, headEnd);
  if (status >= 500 && !(status == 500 && reply.find("无法访问文件: ") != std::string::npos)) {
    std::fprintf(stderr, "status %d for %s\n", status, target.c_str());
    __builtin_trap();
  }
  const std::size_t at = head.find("\r\nLocation: ");
  if (status >= 300 && status < 400 && at != std::string::npos && redirectsLeft > 0) {
    const std::size_t from = at + 12;
    const std::string location = head.substr(from, head.find("\r\n", from) - from);
    if (!location.empty() && location.front() == '/') check(port, location, redirectsLeft - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: its server's threads run until the process ends.
  static Fixture& fixture = *new Fixture;
  std::string target;
  for (std::size_t i = 0; i < size && target.size() < 8192; ++i) {
    const char ch = static_cast<char>(data[i]);
    if (ch != '\r' && ch != '\n' && ch != '\0' && ch != ' ') target += ch;
  }
  if (target.empty()) return 0;
  check(fixture.port, target, 2);
  return 0;
}
