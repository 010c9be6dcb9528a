/*
 * Decodes percent escapes in a single pass, copying ordinary bytes in runs; the two public
 * functions differ only in whether "+" ends a run. One bad escape refuses the whole input.
 */
#include "base/percent_decode.h"

#include <algorithm>

#include "base/ascii.h"

namespace mossgate::base {
namespace {

std::optional<std::string> decode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Bytes that stand for themselves go over in runs.
    std::size_t run = i;
    if (plusIsBlank) {
      while (run < s.size() && s[run] != '%' && s[run] != '+') ++run;
    } else {
      run = std::min(s.find('%', i), s.size());
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    // Reached only with plusIsBlank, since otherwise a run ends at "%" alone.
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/". Output is not scanned again, so "%2541" becomes "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) { return decode(s, false); }
std::optional<std::string> formDecode(std::string_view s) { return decode(s, true); }

}  // namespace mossgate::base
