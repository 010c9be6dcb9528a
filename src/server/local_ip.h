// The local address shown in the banner: the IPv4 address the system would
// use to reach a public address, learnt by connecting a UDP socket (no
// datagram is sent). The server listens on every address whatever it is.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate::server {

// A well-known public DNS resolver; only its route matters.
inline constexpr std::string_view kProbeAddress = "8.8.8.8";
inline constexpr std::uint16_t kProbePort = 80;

// Dotted-decimal text, or "localhost" when no route or socket can be had.
// Prints nothing; the socket is closed on every way out.
std::string getLocalIP(std::string_view probeAddress = kProbeAddress, std::uint16_t probePort = kProbePort);

}  // namespace mossgate::server
