#include "base/target.h"

#include "base/percent_decode.h"

namespace mossgate::base {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a URL scheme followed by "://" at the start of s, or 0.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return s.substr(i, 3) == "://" ? i : 0;
}

std::optional<Target> splitAndDecode(std::string_view pathAndQuery) {
  Target t;
  const auto q = pathAndQuery.find('?');
  if (q != std::string_view::npos) t.rawQuery = std::string(pathAndQuery.substr(q + 1));
  auto decoded = percentDecode(pathAndQuery.substr(0, q));
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target, bool connect) {
  if (target.empty()) return std::nullopt;
  if (target.front() == '/') return splitAndDecode(target);
  if (const std::size_t n = schemeLength(target)) {
    // Absolute form: the path starts at the first "/" or "?" after the authority.
    std::string_view rest = target.substr(n + 3);
    const auto cut = rest.find_first_of("/?");
    if (cut == std::string_view::npos) return Target{};
    return splitAndDecode(rest.substr(cut));
  }
  if (connect) return Target{};  // authority form: host and port, no path
  return std::nullopt;
}

}  // namespace mossgate::base
