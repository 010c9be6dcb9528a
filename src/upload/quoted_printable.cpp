/*
 * Decodes in one forward pass and keeps no state between calls: input whose meaning depends on
 * bytes not yet seen stays unconsumed, to be offered again with more behind it. A full output ends
 * the pass too, even inside a run of blanks.
 */
#include "upload/quoted_printable.h"

#include "base/ascii.h"

namespace mossgate::upload {
namespace {

bool isBlank(char c) { return base::kOws.find(c) != std::string_view::npos; }

}  // namespace

QuotedPrintableStep decodeQuotedPrintable(std::string_view in, bool final, std::span<char> out) {
  QuotedPrintableStep step;
  std::size_t i = 0;
  auto put = [&](char c) { out[step.produced++] = c; };
  while (i < in.size() && step.produced < out.size()) {
    const char c = in[i];
    if (c == '=') {
      // "=" then blanks then a line end is a soft line break.
      std::size_t j = i + 1;
      while (j < in.size() && isBlank(in[j])) ++j;
      if (j < in.size() && in[j] == '\n') {
        i = j + 1;
        continue;
      }
      if (j < in.size() && in[j] == '\r') {
        // The LF of a CRLF may still be coming; taking "=\r" now would let that LF through as
        // content in the next call.
        if (j + 1 == in.size() && !final) break;
        i = (j + 1 < in.size() && in[j + 1] == '\n') ? j + 2 : j + 1;
        continue;
      }
      if (j == in.size()) {
        if (!final) {
          // The "=" is counted in j - i: with 4095 blanks after it the decoder still waits, with
          // 4096 it refuses.
          if (j - i > kMaxPendingBlanks) step.invalid = true;
          break;
        }
        i = j;  // a "=" closing the content
        continue;
      }
      if (j != i + 1) {  // blanks after "=" and then something else
        step.invalid = true;
        break;
      }
      if (i + 2 >= in.size()) {
        if (!final) break;
        step.invalid = true;
        break;
      }
      const int hi = base::hexDigitValue(in[i + 1]), lo = base::hexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        step.invalid = true;
        break;
      }
      // For "=41" this is 4 * 16 + 1 = 65, "A".
      put(static_cast<char>(hi * 16 + lo));
      i += 3;
      continue;
    }
    if (isBlank(c)) {
      std::size_t j = i;
      while (j < in.size() && isBlank(in[j])) ++j;
      // With final set, the end of the content counts as a line end, so closing blanks are
      // dropped.
      const bool lineEnd = j < in.size() ? (in[j] == '\r' || in[j] == '\n') : final;
      if (j == in.size() && !final && j - i <= kMaxPendingBlanks) break;
      if (lineEnd) {
        i = j;
        continue;
      }
      while (i < j && step.produced < out.size()) put(in[i++]);
      continue;
    }
    put(c);
    ++i;
  }
  step.consumed = i;
  return step;
}

}  // namespace mossgate::upload
