// HTML character references for text, by rule. No I/O; never throws.
//   htmlEscape("<a&'\">+", HtmlRule::Specials) -> "&lt;a&amp;&#39;&#34;&gt;+"
//   htmlEscape("1+1", HtmlRule::PageText)       -> "1&#43;1"
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace mossgate::base {

// Both rules write & < > " ' as &amp; &lt; &gt; &#34; &#39; and copy every
// other byte, invalid UTF-8 included; they differ on purpose in two bytes:
//   Specials  those five only: a redirect's short body, whose link clients
//             have always been sent in this form.
//   PageText  also "+" as &#43;, so that no guess at a UTF-7 page can read
//             markup into the text, and byte 0 as U+FFFD: what the pages show.
enum class HtmlRule { Specials, PageText };

// What each byte is written as; an empty text: the byte itself.
using ByteReplacements = std::array<std::string_view, 256>;

constexpr ByteReplacements htmlReplacements(HtmlRule rule) {
  ByteReplacements t{};
  t['&'] = "&amp;", t['<'] = "&lt;", t['>'] = "&gt;", t['"'] = "&#34;", t['\''] = "&#39;";
  if (rule == HtmlRule::PageText) t['+'] = "&#43;", t[0] = "\xEF\xBF\xBD";
  return t;
}

std::string htmlEscape(std::string_view text, HtmlRule rule);

}  // namespace mossgate::base
