#include "pages/escape.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace mossgate::pages {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Replacement text per byte for element text; empty means "copy as is".
constexpr std::array<std::string_view, 256> kHtmlText = [] {
  std::array<std::string_view, 256> t{};
  t[static_cast<unsigned char>('&')] = "&amp;";
  t[static_cast<unsigned char>('<')] = "&lt;";
  t[static_cast<unsigned char>('>')] = "&gt;";
  t[static_cast<unsigned char>('"')] = "&#34;";
  t[static_cast<unsigned char>('\'')] = "&#39;";
  t[static_cast<unsigned char>('+')] = "&#43;";
  t[0] = "\xEF\xBF\xBD";
  return t;
}();

// How many bytes element-text escaping adds for each byte.
constexpr std::array<std::uint8_t, 256> kHtmlTextExtra = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!kHtmlText[i].empty()) t[i] = static_cast<std::uint8_t>(kHtmlText[i].size() - 1);
  }
  return t;
}();

// Bytes that a link keeps as they are (a % is decided separately).
constexpr std::array<bool, 256> kHrefKeeps = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("-._~!#$&*+,/:;=?@[]")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Bytes that a link copies without a second look: what it keeps, but for
// "&" and "+" (written as references) and "%" (kept only before two hex
// digits).
constexpr std::array<bool, 256> kHrefPlain = [] {
  std::array<bool, 256> t = kHrefKeeps;
  t[static_cast<unsigned char>('&')] = false;
  t[static_cast<unsigned char>('+')] = false;
  return t;
}();

// Where the first byte of value at or after from that a table does not
// mark plain stands; value.size() when there is none. Most names need no
// escaping at all and are then copied whole.
template <class Table>
std::size_t firstEscaped(std::string_view value, const Table& plain, std::size_t from = 0) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t i = from;
  while (i < value.size() && plain[bytes[i]]) ++i;
  return i;
}

constexpr std::array<bool, 256> kHtmlPlain = [] {
  std::array<bool, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = kHtmlText[i].empty();
  return t;
}();

// Replacement text per byte inside a script string; empty means "copy".
// Control bytes without a short escape are handled apart.
constexpr std::array<std::string_view, 256> kScriptString = [] {
  std::array<std::string_view, 256> t{};
  t[static_cast<unsigned char>('\t')] = "\\t";
  t[static_cast<unsigned char>('\n')] = "\\n";
  t[static_cast<unsigned char>('\f')] = "\\f";
  t[static_cast<unsigned char>('\r')] = "\\r";
  t[static_cast<unsigned char>('"')] = "\\u0022";
  t[static_cast<unsigned char>('&')] = "\\u0026";
  t[static_cast<unsigned char>('\'')] = "\\u0027";
  t[static_cast<unsigned char>('+')] = "\\u002b";
  t[static_cast<unsigned char>('/')] = "\\/";
  t[static_cast<unsigned char>('<')] = "\\u003c";
  t[static_cast<unsigned char>('>')] = "\\u003e";
  t[static_cast<unsigned char>('\\')] = "\\\\";
  return t;
}();

using base::equalsIgnoreCase;
bool isHex(char c) { return base::isHexDigit(c); }

// A scheme other than http, https or mailto could run script or reach
// something other than this server.
bool hasUnsafeScheme(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view beforeColon = value.substr(0, colon);
  if (beforeColon.find('/') != std::string_view::npos) return false;
  return !equalsIgnoreCase(beforeColon, "http") &&
         !equalsIgnoreCase(beforeColon, "https") &&
         !equalsIgnoreCase(beforeColon, "mailto");
}

}  // namespace

void appendHtmlText(std::string& out, std::string_view value) {
  std::size_t i = firstEscaped(value, kHtmlPlain);
  if (i == value.size()) {
    out.append(value);
    return;
  }
  std::size_t copied = 0;
  for (; i < value.size(); ++i) {
    const std::string_view replacement = kHtmlText[static_cast<unsigned char>(value[i])];
    if (replacement.empty()) continue;
    out.append(value.data() + copied, i - copied);
    out.append(replacement);
    copied = i + 1;
  }
  out.append(value.data() + copied, value.size() - copied);
}

void appendHrefValue(std::string& out, std::string_view value) {
  if (hasUnsafeScheme(value)) {
    out += '#';
    out.append(kUnsafeLinkMarker);
    return;
  }
  std::size_t i = firstEscaped(value, kHrefPlain);
  if (i == value.size()) {
    out.append(value);
    return;
  }
  std::size_t copied = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (kHrefPlain[byte]) continue;
    if (c == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2])) continue;
    out.append(value.data() + copied, i - copied);
    copied = i + 1;
    if (c == '&') {
      out.append("&amp;");
    } else if (c == '+') {
      out.append("&#43;");
    } else {
      const char encoded[3] = {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(encoded, 3);
    }
  }
  out.append(value.data() + copied, value.size() - copied);
}

void appendScriptString(std::string& out, std::string_view value) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    const std::string_view replacement = kScriptString[byte];
    if (!replacement.empty()) {
      out.append(value.data() + copied, i - copied);
      out.append(replacement);
      copied = i + 1;
    } else if (byte < 0x20) {
      out.append(value.data() + copied, i - copied);
      const char encoded[6] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(encoded, 6);
      copied = i + 1;
    } else if (byte == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside older JavaScript string literals.
      out.append(value.data() + copied, i - copied);
      out.append(static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      copied = i + 1;
    }
  }
  out.append(value.data() + copied, value.size() - copied);
}

std::size_t htmlTextSize(std::string_view value) {
  std::size_t size = value.size();
  for (const char c : value) size += kHtmlTextExtra[static_cast<unsigned char>(c)];
  return size;
}

std::size_t hrefValueSize(std::string_view value) {
  if (hasUnsafeScheme(value)) return 1 + kUnsafeLinkMarker.size();
  std::size_t size = value.size();
  for (std::size_t i = firstEscaped(value, kHrefPlain); i < value.size(); i = firstEscaped(value, kHrefPlain, i + 1)) {
    const char c = value[i];
    if (c == '&' || c == '+') {
      size += 4;
    } else if (c != '%' || i + 2 >= value.size() || !isHex(value[i + 1]) || !isHex(value[i + 2])) {
      size += 2;
    }
  }
  return size;
}

std::size_t scriptStringSize(std::string_view value) {
  std::size_t size = value.size();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    const std::string_view replacement = kScriptString[byte];
    if (!replacement.empty()) {
      size += replacement.size() - 1;
    } else if (byte < 0x20) {
      size += 5;
    } else if (byte == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      size += 3;
      i += 2;
    }
  }
  return size;
}

std::string escapeHtmlText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendHtmlText(out, value);
  return out;
}

std::string escapeHrefValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendHrefValue(out, value);
  return out;
}

std::string escapeScriptString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendScriptString(out, value);
  return out;
}

}  // namespace mossgate::pages
