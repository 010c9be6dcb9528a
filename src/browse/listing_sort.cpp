#include "browse/listing_sort.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace mossgate::browse {
namespace {

char asciiLower(unsigned char byte) {
  return static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
}

// The lowered character at name[i], moving i past it; an invalid byte is
// one U+FFFD.
std::int32_t nextLowered(std::string_view name, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(name[i]);
  if (byte < 0x80) {
    ++i;
    return static_cast<unsigned char>(asciiLower(byte));
  }
  utf8proc_int32_t codePoint = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                                              static_cast<utf8proc_ssize_t>(name.size() - i), &codePoint);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n);
  return utf8proc_tolower(codePoint);
}

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Eight ASCII bytes (every high bit clear) with A-Z lowered. No byte can
// carry into the next: each sum stays below 0x100.
std::uint64_t lowerAscii8(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const std::uint64_t atLeastA = x + kOnes * std::uint64_t{0x80 - 'A'};
  const std::uint64_t aboveZ = x + kOnes * std::uint64_t{0x80 - 'Z' - 1};
  return x | (((atLeastA & ~aboveZ) & kHighBits) >> 2);
}

constexpr int kNotAscii = 2;

// Eight bytes of each name compared as lowered ASCII: -1, 0 or 1, or
// kNotAscii when a byte of either is 0x80 or more.
int compareLowered8(const char* a, const char* b) {
  std::uint64_t x = 0, y = 0;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (((x | y) & kHighBits) != 0) return kNotAscii;
  if (x == y) return 0;
  x = lowerAscii8(x);
  y = lowerAscii8(y);
  if (x == y) return 0;
  // The first differing byte in memory order decides.
  const int shift = std::endian::native == std::endian::little ? std::countr_zero(x ^ y) & ~7
                                                               : 56 - (std::countl_zero(x ^ y) & ~7);
  return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
}

}  // namespace

std::string lowerCaseKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::int32_t codePoint = nextLowered(name, i);
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(codePoint, encoded);
    key.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(len));
  }
  return key;
}

namespace {

// From byte i of both names on (what lies before is equal once lowered),
// one character at a time. Kept out of line: the common case never gets
// here, and need not pay for what this part saves and restores.
[[gnu::noinline]] int compareLowerCaseFrom(std::string_view a, std::string_view b, std::size_t i) {
  std::size_t j = i;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if ((x | y) < 0x80) {
      const char lx = asciiLower(x), ly = asciiLower(y);
      if (lx != ly) return static_cast<unsigned char>(lx) < static_cast<unsigned char>(ly) ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    const std::int32_t cx = nextLowered(a, i), cy = nextLowered(b, j);
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

// UTF-8 keeps the order of code points, so comparing the lowered characters
// one by one orders as comparing the lowered keys' bytes would.
int compareLowerCase(std::string_view a, std::string_view b) {
  // Eight ASCII bytes at a time, lowered together: names of one directory
  // share long starts and are mostly ASCII. A byte of 0x80 or more leaves
  // for the character-wise walk.
  std::size_t i = 0;
  const std::size_t shorter = std::min(a.size(), b.size());
  while (i + 8 <= shorter) {
    const int order = compareLowered8(a.data() + i, b.data() + i);
    if (order == kNotAscii) return compareLowerCaseFrom(a, b, i);
    if (order != 0) return order;
    i += 8;
  }
  // The common part's last eight bytes, overlapping what is known equal
  // once lowered: the first difference, if any, lies in the new bytes.
  if (i < shorter && shorter >= 8) {
    const int order = compareLowered8(a.data() + shorter - 8, b.data() + shorter - 8);
    if (order == kNotAscii) return compareLowerCaseFrom(a, b, i);
    if (order != 0) return order;
    i = shorter;
  }
  if (i == shorter) return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  return compareLowerCaseFrom(a, b, i);
}

void sortListing(ListingRows& rows) {
  std::sort(rows.rows().begin(), rows.rows().end(), [&rows](const ListingRow& a, const ListingRow& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return compareLowerCase(rows.name(a), rows.name(b)) < 0;
  });
}

}  // namespace mossgate::browse
