/*
 * Builds a strong tag from a file's stat fields, and measures and compares tags given as text. The
 * constructor chains writeHex calls, each returning where the next character goes. The comparisons
 * take whole tags, quotes included, and do not check their form; entityTagLength does that.
 */
#include "browse/entity_tag.h"

#include <bit>
#include <cstdint>

namespace mossgate::browse {
namespace {

// 0x22 is left out because the quote ends the tag.
bool isEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

// Writes v in lower-case hexadecimal at out; returns the end.
char* writeHex(char* out, std::uint64_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  // Bits rounded up to whole digits: 0x1a2 has 9 bits, so (9 + 3) / 4 = 3 digits. Zero has no bits
  // and still needs one digit.
  const int digits = v == 0 ? 1 : static_cast<int>((std::bit_width(v) + 3) / 4);
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xf];
  return out + digits;
}

// Nanoseconds since the epoch, as an unsigned pattern (times before 1970 wrap,
// which keeps them distinct).
std::uint64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

bool isWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view opaque(std::string_view tag) { return isWeak(tag) ? tag.substr(2) : tag; }

}  // namespace

EntityTag::EntityTag(const struct stat& st) {
  char* out = text_.data();
  *out++ = '"';
  out = writeHex(out, static_cast<std::uint64_t>(st.st_dev));
  *out++ = '-';
  out = writeHex(out, static_cast<std::uint64_t>(st.st_ino));
  *out++ = '-';
  out = writeHex(out, static_cast<std::uint64_t>(st.st_size));
  *out++ = '-';
  out = writeHex(out, nanoseconds(st.st_mtim));
  *out++ = '-';
  out = writeHex(out, nanoseconds(st.st_ctim));
  *out++ = '"';
  size_ = static_cast<std::uint8_t>(out - text_.data());
}

std::string entityTag(const struct stat& st) { return std::string(EntityTag(st).view()); }

// For W/"ab" the scan starts at the quote at 2 and returns 6; a tag left unclosed gives 0.
std::size_t entityTagLength(std::string_view s) {
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (!isEtagChar(static_cast<unsigned char>(s[i]))) return 0;
  }
  return 0;
}

bool strongMatch(std::string_view a, std::string_view b) { return !isWeak(a) && !isWeak(b) && a == b; }

bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

}  // namespace mossgate::browse
