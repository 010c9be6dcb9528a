#include "browse/format_file_size.h"

#include <charconv>
#include <cstring>

namespace mossgate::browse {

std::size_t writeFileSize(std::int64_t size, char* out) {
  char* const end = out + kFileSizeTextMax;
  if (size < 1024) {
    char* at = std::to_chars(out, end, size).ptr;
    std::memcpy(at, " B", 2);
    return static_cast<std::size_t>(at + 2 - out);
  }
  const int shift = size < (std::int64_t{1} << 20) ? 10 : size < (std::int64_t{1} << 30) ? 20 : 30;
  const char* unit = shift == 10 ? " KB" : shift == 20 ? " MB" : " GB";
  // The size as a double (exact up to 2^53, rounded beyond as printf would
  // see it), over a power of two: an exact binary fraction, so its tenths
  // rounded half to even are worked out in integers without error.
  const auto whole = static_cast<std::uint64_t>(static_cast<double>(size));
  const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
  const std::uint64_t fraction = (whole & mask) * 10;  // below 10 * 2^30: no overflow
  std::uint64_t tenths = (whole >> shift) * 10 + (fraction >> shift);
  const std::uint64_t rest = fraction & mask, half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
  char* at = std::to_chars(out, end, tenths / 10).ptr;
  *at++ = '.';
  *at++ = static_cast<char>('0' + static_cast<int>(tenths % 10));
  std::memcpy(at, unit, 3);
  return static_cast<std::size_t>(at + 3 - out);
}

std::string formatFileSize(std::int64_t size) {
  char text[kFileSizeTextMax];
  return std::string(text, writeFileSize(size, text));
}

}  // namespace mossgate::browse
