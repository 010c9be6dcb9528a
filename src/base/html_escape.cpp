#include "base/html_escape.h"

namespace mossgate::base {
namespace {

constexpr ByteReplacements kRules[] = {htmlReplacements(HtmlRule::Specials), htmlReplacements(HtmlRule::PageText)};

}  // namespace

std::string htmlEscape(std::string_view text, HtmlRule rule) {
  const ByteReplacements& replacements = kRules[static_cast<std::size_t>(rule)];
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const std::string_view replacement = replacements[static_cast<unsigned char>(c)];
    if (replacement.empty()) out += c;
    else out += replacement;
  }
  return out;
}

}  // namespace mossgate::base
