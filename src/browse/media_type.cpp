/*
 * Parses a media type from left to right over one view that the helpers shorten as they consume
 * it, so each step starts where the last one stopped. Type and subtype come first, then a loop
 * takes one parameter per turn until the text runs out. Anything unexpected on the way gives
 * nothing instead of a partial result.
 */
#include "browse/media_type.h"

#include <algorithm>

namespace mossgate::browse {
namespace {

// The unsigned cast makes bytes of 0x80 and above large numbers, so they are refused along with
// controls, blanks and DEL.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// An empty result means that s did not move; callers check for it, as no part may be empty.
std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  const std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Shortens s only when the closing quote is found. A backslash adds the next byte as it stands, so
// "a\"b" gives a"b.
std::optional<std::string> quotedString(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      out += s[i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  std::string_view s = text;
  skipBlanks(s);
  const std::string_view type = token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  const std::string_view subtype = token(s);
  if (subtype.empty()) return std::nullopt;

  MediaType out;
  out.essence = lowerAscii(type) + "/" + lowerAscii(subtype);
  while (true) {
    skipBlanks(s);
    if (s.empty()) break;
    // Blanks may stand around ";" but not around "=".
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) break;  // a trailing ";"
    const std::string name = lowerAscii(token(s));
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = quotedString(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      const std::string_view v = token(s);
      if (v.empty()) return std::nullopt;
      value.assign(v);
    }
    // The name is already lowered, so "Charset" and "charset" count as the same one.
    const bool twice = std::ranges::any_of(out.parameters, [&](const auto& p) { return p.first == name; });
    if (twice) return std::nullopt;
    out.parameters.emplace_back(name, std::move(value));
  }
  return out;
}

}  // namespace mossgate::browse
