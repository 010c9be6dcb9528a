// How a value is written into a page, by the place where the page puts it.
//
//   Text    "a<b"             -> a&lt;b
//   Href    "/docs/a b&c"     -> /docs/a%20b&amp;c
//   Script  "it's </x>"       -> it\u0027s \u003c\/x\u003e
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate::pages {

enum class Escaping : std::uint8_t {
  // Element text and the document title: base::HtmlRule::PageText (& < > "
  // ' + become character references, byte 0 becomes U+FFFD; every other byte
  // is copied, invalid UTF-8 included).
  Text,
  // The value of a double-quoted href attribute that begins with the value.
  // A scheme other than http, https or mailto (ASCII case ignored) turns the
  // whole value into "#" + kUnsafeLinkMarker. Then every byte outside
  // letters, digits, - . _ ~ ! # $ & * + , / : ; = ? @ [ ] and a % that
  // starts a two-hex-digit escape is percent-encoded in lowercase hex, and &
  // and + are written as element text writes them.
  Href,
  // A single-quoted string literal inside a script: control bytes, quotes,
  // & + / < > backslash, U+2028 and U+2029 become JavaScript escapes, so the
  // literal holds the value's text and can end neither the string nor the
  // script element.
  Script,
};

// The marker that replaces a link whose scheme is not http, https or mailto:
// the link is written as "#" followed by this word.
inline constexpr std::string_view kUnsafeLinkMarker = "mossgateBlockedLink";

// Appends value, escaped for its place, to *out, or only measures it when
// out is null; returns the length either way, so that a page's length is
// known before its first byte is written.
std::size_t appendEscaped(std::string* out, Escaping escaping, std::string_view value);

}  // namespace mossgate::pages
