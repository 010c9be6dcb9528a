/*
 * Lowers text one character at a time. nextLowered decodes and lowers the character at an index
 * and moves the index on; lowerCase calls it until the text is used up and encodes each answer
 * back to UTF-8. A byte that does not decode still moves the index by one, so the loop ends on
 * every input.
 */
#include "base/lower_case.h"

#include <utf8proc.h>

#include "base/ascii.h"

namespace mossgate::base {

std::int32_t nextLowered(std::string_view text, std::size_t& i) {
  const char byte = text[i];
  if (static_cast<unsigned char>(byte) < 0x80) {
    ++i;
    return static_cast<unsigned char>(asciiLower(byte));
  }
  utf8proc_int32_t codePoint = 0;
  // The length passed is what is left of text, so a sequence cut short at the end gives an error
  // instead of a read past it.
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                              static_cast<utf8proc_ssize_t>(text.size() - i), &codePoint);
  if (n <= 0) {
    ++i;
    return kNotUtf8;
  }
  i += static_cast<std::size_t>(n);
  return utf8proc_tolower(codePoint);
}

std::string lowerCase(std::string_view text, InvalidUtf8 invalid) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // nextLowered moves i, so the start is held to copy the original byte under Kept.
    const std::size_t at = i;
    std::int32_t codePoint = nextLowered(text, i);
    if (codePoint == kNotUtf8) {
      if (invalid == InvalidUtf8::Kept) {
        out += text[at];
        continue;
      }
      codePoint = 0xFFFD;
    }
    if (codePoint < 0x80) {
      out += static_cast<char>(codePoint);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(codePoint, encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace mossgate::base
