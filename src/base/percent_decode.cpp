#include "base/percent_decode.h"

#include "base/ascii.h"

namespace mossgate::base {
namespace {

std::optional<std::string> decode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (s.size() - i < 3) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c == '+' && plusIsBlank ? ' ' : c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) { return decode(s, false); }
std::optional<std::string> formDecode(std::string_view s) { return decode(s, true); }

}  // namespace mossgate::base
