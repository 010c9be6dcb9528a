// Decodes quoted-printable content (RFC 2045, section 6.7) piece by piece:
// "=41" -> "A", "=\r\n" -> nothing (a soft line break), blanks at the end of a
// line dropped, every other byte kept as it is (hexadecimal digits of either
// case are read). No I/O; never throws.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace mossgate::upload {

struct QuotedPrintableStep {
  std::size_t consumed = 0;  // bytes of the input used up
  std::size_t produced = 0;  // decoded bytes placed in the output
  bool invalid = false;      // a "=" not followed by two hexadecimal digits or a line end
};

// Decodes from in into out as far as in decides the result. Bytes left
// unconsumed (at most a "=" and what follows it, or a run of blanks that may
// end a line) must be offered again with more input after them. With final
// set, in is all there is: it is decoded to its end unless out fills first.
// A blank run longer than kMaxPendingBlanks is taken as content without
// waiting for its line end, so the caller never holds more than that.
QuotedPrintableStep decodeQuotedPrintable(std::string_view in, bool final, std::span<char> out);

inline constexpr std::size_t kMaxPendingBlanks = 4096;

}  // namespace mossgate::upload
