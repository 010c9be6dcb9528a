// Connecting to the fuzz targets' in-process server on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace mossgate::fuzz {

// A connected socket to 127.0.0.1:port. Thousands of short connections a
// minute can run the loopback's ephemeral ports into TIME_WAIT for a moment:
// it tries again for about two seconds before calling it a server that
// stopped accepting, which ends the run as a finding.
inline int connectWithRetry(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (attempt == 200) {
      std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(err));
      __builtin_trap();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mossgate::fuzz
