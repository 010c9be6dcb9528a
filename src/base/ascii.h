// ASCII character rules shared by the parsers: case, blanks, hexadecimal
// digits and token characters. Bytes of 0x80 and above are never letters,
// blanks, digits or token characters. No I/O; never throws.
//   equalsIgnoreCase("Content-Type", "content-type") -> true
//   trimBlanks(" \tbytes=0-1 ", kOws)                -> "bytes=0-1"
//   hexDigitValue('b') -> 11       hexDigitValue('g') -> -1
#pragma once
#include <cstddef>
#include <string_view>

namespace mossgate::base {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when equal after folding A-Z to a-z; no other byte is folded.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Whether text begins with prefix, A-Z and a-z taken alike.
constexpr bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Which bytes count as blanks differs by where the text comes from; the
// caller names the set:
//   kOws        SP and HTAB: optional white space between HTTP header items.
//   kLineBlanks SP, HTAB, CR and LF: MIME parameters and multipart part
//               headers, whose lines may reach the parser with their ends.
//   kHtmlSpace  SP, HTAB, LF, FF and CR: the white space of HTML.
inline constexpr std::string_view kOws = " \t";
inline constexpr std::string_view kLineBlanks = " \t\r\n";
inline constexpr std::string_view kHtmlSpace = " \t\n\f\r";

constexpr std::string_view trimLeadingBlanks(std::string_view s, std::string_view blanks) {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}
constexpr std::string_view trimTrailingBlanks(std::string_view s, std::string_view blanks) {
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
constexpr std::string_view trimBlanks(std::string_view s, std::string_view blanks) {
  return trimTrailingBlanks(trimLeadingBlanks(s, blanks), blanks);
}

// 0-15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// Two token grammars are in use, and they differ on purpose in one pair of
// bytes. Both are visible ASCII (0x21-0x7E) less a set of separators:
//   Http  field names and list items of HTTP messages, and the field names of
//         multipart part headers: less  ( ) < > @ , ; : \ " / [ ] ? = { }
//   Mime  media types and their parameters (Content-Type,
//         Content-Disposition): the MIME separators leave out "{" and "}",
//         so  form-data; name={x}  is a valid parameter there.
enum class TokenSet { Http, Mime };

namespace detail {
// One bit per byte: bit 0 for an Http token byte, bit 1 for a Mime one. A
// table rather than a search of the separators, as every field name of every
// reply head is checked byte by byte.
struct TokenTable {
  unsigned char bits[256] = {};
  constexpr TokenTable() {
    constexpr std::string_view kHttpSeparators = "()<>@,;:\\\"/[]?={}";
    constexpr std::string_view kMimeSeparators = "()<>@,;:\\\"/[]?=";
    for (int c = 0x21; c < 0x7F; ++c) {  // visible ASCII; controls, SP, DEL and 0x80 and above never
      const char ch = static_cast<char>(c);
      if (kHttpSeparators.find(ch) == std::string_view::npos) bits[c] |= 1;
      if (kMimeSeparators.find(ch) == std::string_view::npos) bits[c] |= 2;
    }
  }
};
inline constexpr TokenTable kTokenTable;
}  // namespace detail

constexpr bool isTokenChar(char c, TokenSet set) {
  const unsigned char mask = set == TokenSet::Http ? 1 : 2;
  return (detail::kTokenTable.bits[static_cast<unsigned char>(c)] & mask) != 0;
}

constexpr bool isToken(std::string_view s, TokenSet set) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!isTokenChar(c, set)) return false;
  return true;
}

}  // namespace mossgate::base
