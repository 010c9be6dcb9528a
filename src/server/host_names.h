// The names this server answers to. A page whose own name is re-resolved to
// this machine (DNS rebinding) sends its own name in Host; refusing names the
// machine does not go by keeps such a page from reading or writing the tree,
// while every way a visitor reaches the server on purpose still works: an
// address typed as such, localhost, the machine's own names, and the names
// the owner lists.
//   answersToHost("192.168.1.5:8000", names)      -> true
//   answersToHost("[::1]:8000", names)            -> true
//   answersToHost("LocalHost.", names)            -> true
//   answersToHost("rebind.attacker.example", names) -> false
// The decision and the builders over given texts do no I/O; readHostNames
// asks the system once, at start.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::server {

// Host names (besides addresses and localhost, which always pass), lower
// case, without a port or a trailing dot.
struct HostNames {
  std::vector<std::string> names;
  friend bool operator==(const HostNames&, const HostNames&) = default;
};

// Whether a request with this Host value is answered. Ports play no part,
// case is ignored, one trailing dot is allowed. Passes: an empty value (no
// name to judge, as without the field), an IPv4 address, a bracketed IPv6
// address, "localhost" and names under ".localhost", and names. A value that
// is no host at all (a port that is not digits, a bracket left open) does not.
bool answersToHost(std::string_view host, const HostNames& names);

// Whether text is an IPv4 address as inet_pton(AF_INET) reads one: four
// decimal parts of 0 to 255 without leading zeros, joined by dots.
bool isDottedQuad(std::string_view text);

// A name in the form the comparison uses: lower case, without a ":port" and
// one trailing dot; empty when nothing is left.
std::string normalHostName(std::string_view name);

// The names of a hosts file (/etc/hosts) given for the machine's own
// addresses: loopback addresses and ownAddresses (addresses in any textual
// form inet_pton reads). Comments ("#" to the line's end) are skipped.
std::vector<std::string> hostsFileNames(std::string_view text, const std::vector<std::string>& ownAddresses);

// The whole set: machineName and machineName ".local" (when it is not empty),
// the names hostsFile gives for the machine's addresses, and the owner's
// comma-separated list. Names are normalised and listed once.
HostNames makeHostNames(std::string_view machineName, std::string_view hostsFile,
                        const std::vector<std::string>& ownAddresses, std::string_view ownerList);

// makeHostNames over this machine: its host name, /etc/hosts and the
// addresses of its interfaces, with ownerList (the HTTP_HOSTS setting). What
// cannot be read counts as empty.
HostNames readHostNames(std::string_view ownerList);

}  // namespace mossgate::server
