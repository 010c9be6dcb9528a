/*
 * Gathers the names the machine goes by and judges a request's Host value against them. At start,
 * readHostNames collects the raw texts from the system and passes them to makeHostNames, which
 * brings names from all sources to one form through normalHostName, hosts-file entries by way of
 * hostsFileNames. The resulting HostNames is then only read: answersToHost takes it as const and
 * does its own cutting of port and trailing dot, so the two functions must agree on what is cut
 * from a name.
 */
#include "server/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/ascii.h"

namespace mossgate::server {
namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kUnderLocalhost = ".localhost";

// True for empty text as well, so a Host that ends in a bare colon, such as "localhost:", counts
// as having a valid port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An address as family and bytes, so that two spellings of one address
// compare equal. None when text is no address inet_pton reads.
std::optional<std::string> addressBytes(std::string_view text) {
  // Zero-filled and one byte longer than INET6_ADDRSTRLEN; longer text is refused below, so the
  // copy always keeps a terminating zero for inet_pton.
  std::array<char, INET6_ADDRSTRLEN + 1> cstr{};
  if (text.empty() || text.size() >= cstr.size()) return std::nullopt;
  std::memcpy(cstr.data(), text.data(), text.size());
  unsigned char bytes[sizeof(in6_addr)] = {};
  if (::inet_pton(AF_INET, cstr.data(), bytes) == 1) return std::string(1, '4') + std::string(bytes, bytes + 4);
  if (::inet_pton(AF_INET6, cstr.data(), bytes) == 1)
    return std::string(1, '6') + std::string(bytes, bytes + sizeof(in6_addr));
  return std::nullopt;
}

bool parsesAs(int family, std::string_view text) {
  std::array<char, INET6_ADDRSTRLEN + 1> cstr{};
  if (text.empty() || text.size() >= cstr.size()) return false;
  std::memcpy(cstr.data(), text.data(), text.size());
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(family, cstr.data(), bytes) == 1;
}

}  // namespace

// The address form inet_pton reads for AF_INET, read here as it reads it (a
// Host check runs for every request, and the library's copy to a C string
// and its parse cost more than the rest of the check): exactly four decimal
// parts of 0 to 255, separated by single dots, without a leading zero.
bool isDottedQuad(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Captures p by reference, so each call tests the current position, and checks for the end
  // before reading.
  const auto digit = [&p, end] { return p != end && *p >= '0' && *p <= '9'; };
  for (int parts = 1;; ++parts) {
    if (!digit()) return false;
    const bool zero = *p == '0';
    unsigned value = static_cast<unsigned>(*p++ - '0');
    while (digit()) {
      // A lone "0" never enters this loop and is accepted; "01" enters it with zero set and is
      // refused.
      if (zero) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      // Checked after every digit, so value stays at 2559 or below before the test and cannot
      // overflow however long the part is: "256" goes 2, 25, 256 and fails.
      if (value > 255) return false;
    }
    // The fourth part must end the text, which refuses "1.2.3.4.5" and "1.2.3.4." alike.
    if (parts == 4) return p == end;
    if (p == end || *p != '.') return false;
    ++p;
  }
}

namespace {

// Dotted decimal begins and ends with a digit: names are not read further.
bool isIpv4(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !text.empty() && digit(text.front()) && digit(text.back()) && isDottedQuad(text);
}

bool isIpv6(std::string_view text) { return parsesAs(AF_INET6, text); }

bool isLoopback(const std::string& bytes) {
  if (bytes.front() == '4') return bytes[1] == 127;
  static const std::string kIpv6Loopback = std::string(1, '6') + std::string(15, '\0') + '\1';
  return bytes == kIpv6Loopback;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::asciiLower(c);
  return out;
}

}  // namespace

// The tests run from the shape of the value to its name. A bracketed value is settled entirely in
// the first branch and never compared with the names.
bool answersToHost(std::string_view host, const HostNames& names) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) return false;
    return isIpv6(host.substr(1, close - 1));
  }
  std::string_view name = host;
  // Splits at the first colon, so an IPv6 address without brackets is refused: "::1" leaves ":1"
  // as its port, which is not all digits.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!allDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // An empty Host passed above, but one with nothing left after cutting, such as ":8000" or ".",
  // is refused.
  if (name.empty()) return false;
  if (base::equalsIgnoreCase(name, kLocalhost)) return true;
  // Strictly longer, so at least one character must stand before ".localhost".
  if (name.size() > kUnderLocalhost.size() &&
      base::equalsIgnoreCase(name.substr(name.size() - kUnderLocalhost.size()), kUnderLocalhost))
    return true;
  if (std::any_of(names.names.begin(), names.names.end(),
                  [&](const std::string& known) { return base::equalsIgnoreCase(known, name); }))
    return true;
  return isIpv4(name);
}

// The port goes before the dot, since the dot is last only then: "Box.:8000" becomes "box".
// "[::1]:8000" keeps its brackets and becomes "[::1]", while an unbracketed "::1" is cut at its
// first colon and comes out empty.
std::string normalHostName(std::string_view name) {
  name = base::trimBlanks(name, base::kOws);
  if (name.empty()) return {};
  if (name.front() == '[') {  // an address in brackets; only its port goes
    const auto close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close + 1);
    return lowerCase(name);
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lowerCase(name);
}

std::vector<std::string> hostsFileNames(std::string_view text, const std::vector<std::string>& ownAddresses) {
  std::vector<std::string> own;
  for (const std::string& a : ownAddresses)
    if (auto bytes = addressBytes(a)) own.push_back(std::move(*bytes));

  std::vector<std::string> names;
  while (!text.empty()) {
    const auto lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    // Moves past the line before it is examined, so the continue statements below cannot repeat
    // it; a last line without a newline leaves text empty and ends the loop.
    text = lineEnd == std::string_view::npos ? std::string_view{} : text.substr(lineEnd + 1);
    line = line.substr(0, line.find('#'));

    std::vector<std::string_view> fields;
    constexpr std::string_view kBlanks = " \t\r\f\v";
    while (true) {
      line = base::trimLeadingBlanks(line, kBlanks);
      if (line.empty()) break;
      const auto end = line.find_first_of(kBlanks);
      fields.push_back(line.substr(0, end));
      line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    // A useful line has an address and at least one name after it.
    if (fields.size() < 2) continue;
    const auto address = addressBytes(fields.front());
    if (!address) continue;
    if (!isLoopback(*address) && std::find(own.begin(), own.end(), *address) == own.end()) continue;
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (std::string name = normalHostName(fields[i]); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

HostNames makeHostNames(std::string_view machineName, std::string_view hostsFile,
                        const std::vector<std::string>& ownAddresses, std::string_view ownerList) {
  HostNames out;
  // A machine called "box" adds "box" and "box.local"; one already called "box.local" adds just
  // that.
  if (std::string machine = normalHostName(machineName); !machine.empty()) {
    out.names.push_back(machine);
    // The name multicast DNS gives the machine on its local network.
    if (!machine.ends_with(".local")) out.names.push_back(machine + ".local");
  }
  for (std::string& name : hostsFileNames(hostsFile, ownAddresses)) out.names.push_back(std::move(name));
  while (!ownerList.empty()) {
    const auto comma = ownerList.find(',');
    // Empty entries, as in "a,,b", are dropped.
    if (std::string name = normalHostName(ownerList.substr(0, comma)); !name.empty())
      out.names.push_back(std::move(name));
    ownerList = comma == std::string_view::npos ? std::string_view{} : ownerList.substr(comma + 1);
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

HostNames readHostNames(std::string_view ownerList) {
  // Zero-filled with the last byte withheld from gethostname, so the name is terminated even if it
  // is cut short.
  char machine[256] = {};
  if (::gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';

  std::string hostsFile;
  if (std::ifstream in("/etc/hosts", std::ios::binary); in)
    hostsFile.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  std::vector<std::string> own;
  if (ifaddrs* list = nullptr; ::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // getifaddrs also lists interfaces that have no address; their pointer is null.
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (a->ifa_addr->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      else if (a->ifa_addr->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // raw stays null for families other than IPv4 and IPv6. The text is copied into own, so the
      // list can be freed after the loop.
      if (raw != nullptr && ::inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) != nullptr) own.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  return makeHostNames(machine, hostsFile, own, ownerList);
}

}  // namespace mossgate::server
