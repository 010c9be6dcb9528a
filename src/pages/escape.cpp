#include "pages/escape.h"

#include <array>

#include "base/ascii.h"
#include "base/html_escape.h"

namespace mossgate::pages {
namespace {

using Replacements = base::ByteReplacements;

constexpr std::size_t byteOf(char c) { return static_cast<unsigned char>(c); }

constexpr char kHexDigits[] = "0123456789abcdef";

// "%xx" and "\u00xx" for every byte, the texts the tables point into.
constexpr auto kPercent = [] {
  std::array<char, 256 * 3> t{};
  for (std::size_t b = 0; b < 256; ++b) t[3 * b] = '%', t[3 * b + 1] = kHexDigits[b >> 4], t[3 * b + 2] = kHexDigits[b & 15];
  return t;
}();
constexpr auto kUnicode = [] {
  std::array<char, 32 * 6> t{};
  for (std::size_t b = 0; b < 32; ++b) {
    t[6 * b] = '\\', t[6 * b + 1] = 'u', t[6 * b + 2] = '0', t[6 * b + 3] = '0';
    t[6 * b + 4] = kHexDigits[b >> 4], t[6 * b + 5] = kHexDigits[b & 15];
  }
  return t;
}();

constexpr Replacements kHtmlText = base::htmlReplacements(base::HtmlRule::PageText);

// A "%" is kept when two hex digits follow it; the loop looks.
constexpr Replacements kHrefValue = [] {
  Replacements t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!#$*,/:;=?@[]").find(c) != std::string_view::npos;
    if (!kept) t[b] = std::string_view(kPercent.data() + 3 * b, 3);
  }
  t[byteOf('&')] = kHtmlText[byteOf('&')], t[byteOf('+')] = kHtmlText[byteOf('+')];
  return t;
}();

// Byte 0xE2 is marked: it may start U+2028 or U+2029, which the loop looks at.
constexpr Replacements kScriptString = [] {
  Replacements t{};
  for (std::size_t b = 0; b < 32; ++b) t[b] = std::string_view(kUnicode.data() + 6 * b, 6);
  t[byteOf('\t')] = "\\t", t[byteOf('\n')] = "\\n", t[byteOf('\f')] = "\\f", t[byteOf('\r')] = "\\r";
  t[byteOf('"')] = "\\u0022", t[byteOf('&')] = "\\u0026", t[byteOf('\'')] = "\\u0027", t[byteOf('+')] = "\\u002b";
  t[byteOf('/')] = "\\/", t[byteOf('<')] = "\\u003c", t[byteOf('>')] = "\\u003e", t[byteOf('\\')] = "\\\\";
  t[0xE2] = "\\u2028";
  return t;
}();

// Each escaping's replacements, the bytes it leaves as they are (for a fast
// run over them) and the length it writes for each byte; by Escaping.
struct Rule {
  Replacements replacement;
  std::array<std::uint8_t, 256> plain, width;
};
constexpr Rule ruleOf(const Replacements& table) {
  Rule rule{table, {}, {}};
  for (std::size_t b = 0; b < 256; ++b) {
    rule.plain[b] = table[b].empty() ? 1 : 0;
    rule.width[b] = static_cast<std::uint8_t>(table[b].empty() ? 1 : table[b].size());
  }
  return rule;
}
constexpr Rule kRules[] = {ruleOf(kHtmlText), ruleOf(kHrefValue), ruleOf(kScriptString)};

// A scheme other than http, https or mailto could run script or reach
// something other than this server.
bool hasUnsafeScheme(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = value.substr(0, colon);
  return scheme.find('/') == std::string_view::npos && !base::equalsIgnoreCase(scheme, "http") &&
         !base::equalsIgnoreCase(scheme, "https") && !base::equalsIgnoreCase(scheme, "mailto");
}

// One function per escaping, so that each loop knows its tables and its
// special bytes when it is compiled.
template <Escaping escaping>
[[gnu::noinline]] std::size_t appendAs(std::string& out, std::string_view value) {
  const std::size_t before = out.size();
  if (escaping == Escaping::Href && hasUnsafeScheme(value)) {
    out.append("#").append(kUnsafeLinkMarker);
    return out.size() - before;
  }
  const Rule& rule = kRules[static_cast<std::size_t>(escaping)];
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t copied = 0;  // runs of bytes that stay as they are go in one piece
  for (std::size_t i = 0;;) {
    // Eight bytes looked up at a time, then the last few one by one.
    while (i + 8 <= value.size() && (rule.plain[bytes[i]] & rule.plain[bytes[i + 1]] & rule.plain[bytes[i + 2]] &
                                     rule.plain[bytes[i + 3]] & rule.plain[bytes[i + 4]] & rule.plain[bytes[i + 5]] &
                                     rule.plain[bytes[i + 6]] & rule.plain[bytes[i + 7]]) != 0) {
      i += 8;
    }
    while (i < value.size() && rule.plain[bytes[i]] != 0) ++i;
    if (i == value.size()) break;
    std::string_view replacement = rule.replacement[bytes[i]];
    std::size_t width = 1;
    if constexpr (escaping == Escaping::Href) {
      if (bytes[i] == '%' && i + 2 < value.size() && base::isHexDigit(value[i + 1]) && base::isHexDigit(value[i + 2])) {
        ++i;
        continue;
      }
    }
    if constexpr (escaping == Escaping::Script) {
      // U+2028 and U+2029 end a line inside older JavaScript string literals.
      const std::string_view next = value.substr(i + 1, 2);
      if (bytes[i] == 0xE2 && next != "\x80\xA8" && next != "\x80\xA9") {
        ++i;
        continue;
      }
      if (bytes[i] == 0xE2) replacement = next == "\x80\xA8" ? "\\u2028" : "\\u2029", width = 3;
    }
    out.append(value.substr(copied, i - copied));
    // A constant length is copied in place, without a call: most replacements
    // are a link's three-byte "%xx".
    if (replacement.size() == 3) out.append(replacement.data(), 3);
    else out.append(replacement);
    i += width;
    copied = i;
  }
  out.append(value.substr(copied));
  return out.size() - before;
}

// What appendAs would write, measured: each byte's width, corrected for the
// bytes whose replacement depends on those after them.
template <Escaping escaping>
[[gnu::noinline]] std::size_t measureAs(std::string_view value) {
  if (escaping == Escaping::Href && hasUnsafeScheme(value)) return 1 + kUnsafeLinkMarker.size();
  const auto& width = kRules[static_cast<std::size_t>(escaping)].width;
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t length = 0, i = 0;
  for (; i + 4 <= value.size(); i += 4) length += width[bytes[i]] + width[bytes[i + 1]] + width[bytes[i + 2]] + width[bytes[i + 3]];
  for (; i < value.size(); ++i) length += width[bytes[i]];
  if constexpr (escaping != Escaping::Text) {
    const char look = escaping == Escaping::Href ? '%' : '\xE2';
    for (std::size_t at = value.find(look); at != std::string_view::npos; at = value.find(look, at + 1)) {
      const std::string_view next = value.substr(at + 1, 2);
      if (escaping == Escaping::Href && next.size() == 2 && base::isHexDigit(next[0]) && base::isHexDigit(next[1])) {
        length -= 2;  // kept: one byte, not "%25"
      }
      if (escaping == Escaping::Script) length -= next == "\x80\xA8" || next == "\x80\xA9" ? 2 : 5;
    }
  }
  return length;
}

template <Escaping escaping>
std::size_t escapeAs(std::string* out, std::string_view value) {
  return out == nullptr ? measureAs<escaping>(value) : appendAs<escaping>(*out, value);
}

}  // namespace

std::size_t appendEscaped(std::string* out, Escaping escaping, std::string_view value) {
  switch (escaping) {
    case Escaping::Text: return escapeAs<Escaping::Text>(out, value);
    case Escaping::Href: return escapeAs<Escaping::Href>(out, value);
    case Escaping::Script: return escapeAs<Escaping::Script>(out, value);
  }
  return 0;
}

}  // namespace mossgate::pages
