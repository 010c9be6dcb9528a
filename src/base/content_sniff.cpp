#include "base/content_sniff.h"

namespace mossgate::base {

std::string_view sniffContentType(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r')) ++i;
  constexpr std::string_view kDoctype = "<!DOCTYPE HTML";
  if (b.size() - i >= kDoctype.size()) {
    bool match = true;
    for (std::size_t k = 0; k < kDoctype.size() && match; ++k) {
      char c = b[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == kDoctype[k];
    }
    if (match) return "text/html; charset=utf-8";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace mossgate::base
