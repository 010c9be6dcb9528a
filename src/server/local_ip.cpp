/*
 * Finds the machine's outgoing IPv4 address by connecting a datagram socket and asking which local
 * address the system bound to it; each failed step returns the fallback name.
 */
#include "server/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/sys_file.h"

namespace mossgate::server {

std::string getLocalIP(std::string_view probeAddress, std::uint16_t probePort) {
  constexpr std::string_view kFallback = "localhost";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(probePort);
  const std::string text(probeAddress);
  if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &remote.sin_addr) != 1)
    return std::string(kFallback);

  const base::FileDescriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::string(kFallback);
  // Must precede getsockname: connecting makes the system choose the route and with it the local
  // address.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    return std::string(kFallback);

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return std::string(kFallback);
  char buf[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) == nullptr) return std::string(kFallback);
  return buf;
}

}  // namespace mossgate::server
