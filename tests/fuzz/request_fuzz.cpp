// Feeds raw bytes to a connection of an in-process server running the
// program's real router over a throwaway tree, then reads until the server
// closes. A crash, a sanitizer report or a connection that never closes is a
// finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

struct Fixture {
  std::string root;
  mossgate::upload::ProgressRegistry progress;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  Fixture() {
    std::string pattern = "/tmp/mossgate-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(root + "/docs/sub");
    std::ofstream(root + "/docs/a.txt") << "hello";
    std::ofstream(root + "/index.html") << "<!DOCTYPE html><p>x</p>";
    std::ofstream(root + "/docs/sub/upload-progress") << "not the endpoint";

    ::signal(SIGPIPE, SIG_IGN);  // as the program does in main: sendfile raises it
    auto router = mossgate::server::makeRouter(root, progress);
    http::Settings s;
    s.port = 0;
    s.readTimeout = 200ms;
    s.writeTimeout = 200ms;
    s.idleTimeout = 100ms;
    s.threads = 2;
    s.maxHeaderBytes = 4096;
    server = std::make_unique<http::Server>(
        s, [router](http::ResponseWriter& w, const http::Request& req) { return router->serve(w, req); });
    if (!server->listen()) std::abort();
    port = server->localPort();
    std::thread([this] { server->serve(); }).detach();
  }
};

// Sends everything, half-closes, and reads until the server closes.
void exchange(unsigned short port, const std::uint8_t* data, std::size_t size) {
  const int fd = mossgate::fuzz::connectWithRetry(port);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t sent = 0;
  bool writing = true;
  char scratch[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server kept the connection open\n");
      __builtin_trap();
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (writing && (p.revents & POLLOUT)) {
      if (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
      }
      if (sent == size && writing) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: its server's threads run until the process ends.
  static Fixture& fixture = *new Fixture;
  exchange(fixture.port, data, size);
  return 0;
}
