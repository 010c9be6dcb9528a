// How a value is written into a page, by the place where the page puts it.
// Each function appends to out; none allocates beyond out's growth.
//
//   appendHtmlText(out, "a<b")            -> a&lt;b
//   appendHrefValue(out, "/docs/a b&c")   -> /docs/a%20b&amp;c
//   appendScriptString(out, "it's </x>")  -> it\u0027s \u003c\/x\u003e
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mossgate::pages {

// The marker that replaces a link whose scheme is not http, https or mailto:
// the link is written as "#" followed by this word.
inline constexpr std::string_view kUnsafeLinkMarker = "mossgateBlockedLink";

// Element text and the document title: & < > " ' + become character
// references, byte 0 becomes U+FFFD; every other byte is copied, invalid
// UTF-8 included.
void appendHtmlText(std::string& out, std::string_view value);

// The value of a double-quoted href attribute that begins with the value.
// A scheme other than http, https or mailto (ASCII case ignored) turns the
// whole value into "#" + kUnsafeLinkMarker. Then every byte outside
// letters, digits, - . _ ~ ! # $ & * + , / : ; = ? @ [ ] and a % that starts
// a two-hex-digit escape is percent-encoded in lowercase hex, and & and +
// are written as element text would write them.
void appendHrefValue(std::string& out, std::string_view value);

// A single-quoted string literal inside a script: control bytes, quotes,
// & + / < > backslash, U+2028 and U+2029 become JavaScript escapes so the
// literal holds the value's text and can neither end the string nor the
// script element.
void appendScriptString(std::string& out, std::string_view value);

// The length of what each append function above would append, without
// writing it: a page's Content-Length is known before its first byte.
std::size_t htmlTextSize(std::string_view value);
std::size_t hrefValueSize(std::string_view value);
std::size_t scriptStringSize(std::string_view value);

// The same, returning the escaped text.
std::string escapeHtmlText(std::string_view value);
std::string escapeHrefValue(std::string_view value);
std::string escapeScriptString(std::string_view value);

}  // namespace mossgate::pages
