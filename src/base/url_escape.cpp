/*
 * Escapes bytes for a URL as "%" and two upper-case hex digits. escapeUrlPath escapes all but a
 * fixed set, while escapeQueryControls leaves printable ASCII as it is, "%" included, so escapes
 * already in the query are not doubled.
 */
#include "base/url_escape.h"

namespace mossgate::base {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// "%", "?" and "#" are not kept, since in a URL they would start an escape, the query or the
// fragment.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                          // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':      // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  // c is unsigned, so both indexes stay within 0 to 15: 0xE9 gives 14 and 9, "%E9".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string escapeUrlPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) out += ch;
    else appendEscaped(out, c);
  }
  return out;
}

std::string escapeQueryControls(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  for (const char ch : rawQuery) {
    const auto c = static_cast<unsigned char>(ch);
    // Takes in the blank, DEL and bytes above ASCII as well as the controls.
    if (c <= 0x20 || c >= 0x7f) appendEscaped(out, c);
    else out += ch;
  }
  return out;
}

}  // namespace mossgate::base
