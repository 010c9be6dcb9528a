#include "browse/listing_sort.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/lower_case.h"

namespace mossgate::browse {
namespace {

// The lowered character at name[i], moving i past it; a byte that is not
// part of valid UTF-8 counts as U+FFFD, as in lowerCaseKey.
std::int32_t nextLoweredOrReplacement(std::string_view name, std::size_t& i) {
  const std::int32_t codePoint = base::nextLowered(name, i);
  return codePoint == base::kNotUtf8 ? 0xFFFD : codePoint;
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

std::string lowerCaseKey(std::string_view name) { return base::lowerCase(name, base::InvalidUtf8::Replaced); }

namespace {

// From byte i of both names on (what lies before is equal once lowered),
// one character at a time. Kept out of line: the common case never gets
// here, and need not pay for what this part saves and restores.
[[gnu::noinline]] int compareLowerCaseFrom(std::string_view a, std::string_view b, std::size_t i) {
  std::size_t j = i;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if ((x | y) < 0x80) {
      const char lx = base::asciiLower(static_cast<char>(x)), ly = base::asciiLower(static_cast<char>(y));
      if (lx != ly) return static_cast<unsigned char>(lx) < static_cast<unsigned char>(ly) ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    const std::int32_t cx = nextLoweredOrReplacement(a, i), cy = nextLoweredOrReplacement(b, j);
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

namespace {

// A row's place beside the eight bytes of its key that follow what all the
// keys of the listing begin with, read as one big-endian number (zeros past
// the key's end): the keys of one directory mostly differ there, and where
// those bytes tie the whole keys decide. A key that orders first by those
// bytes orders first by the whole key, as a key ends before it has a zero
// byte that another's could be less than.
struct KeyedRow {
  std::uint64_t window;
  std::uint32_t index;  // the row's place before the sort
  bool isDir;
};

// Whether lowerCaseKey(name) is name: ASCII without A-Z. Eight bytes at a
// time, the last eight overlapping what was looked at.
bool lowersToItself(std::string_view name) {
  const auto plain8 = [](const char* p) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
    return (x & kHighBits) == 0 && lowerAscii8(x) == x;
  };
  if (name.size() < 8) {
    return std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
  }
  for (std::size_t i = 0; i + 8 <= name.size(); i += 8) {
    if (!plain8(name.data() + i)) return false;
  }
  return plain8(name.data() + name.size() - 8);
}

// Whether a orders before b byte by byte (as unsigned bytes, a prefix
// first), eight bytes at a time: keys of one directory share long starts.
bool lessBytes(std::string_view a, std::string_view b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  const auto differ = [](std::uint64_t x, std::uint64_t y) {
    // The first differing byte in memory order decides.
    const int shift = std::endian::native == std::endian::little ? std::countr_zero(x ^ y) & ~7
                                                                 : 56 - (std::countl_zero(x ^ y) & ~7);
    return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF);
  };
  std::uint64_t x = 0, y = 0;
  std::size_t i = 0;
  for (; i + 8 <= shorter; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return differ(x, y);
  }
  if (i < shorter) {
    if (shorter >= 8) {
      // The common part's last eight bytes, overlapping what is known equal.
      std::memcpy(&x, a.data() + shorter - 8, 8);
      std::memcpy(&y, b.data() + shorter - 8, 8);
      if (x != y) return differ(x, y);
    } else {
      for (; i < shorter; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      }
    }
  }
  return a.size() < b.size();
}

// Every key made once, then compared as a number: a sort compares each
// row some log2(n) times, and the lowering is then done n times instead.
void sortKeyed(ListingRows& rows) {
  ListingRows::Rows& all = rows.rows();
  if (all.empty()) return;
  // First the keys that differ from their names, one after another (made
  // moves as it grows, so rows find them by offset), then every row's key.
  constexpr std::uint32_t kOwnName = ~std::uint32_t{0};
  std::string made;
  std::vector<std::uint32_t> madeAt(all.size(), kOwnName);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string_view name = rows.name(all[i]);
    if (lowersToItself(name)) continue;
    madeAt[i] = static_cast<std::uint32_t>(made.size());
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      for (const char c : name) made += base::asciiLower(c);
    } else {
      made += lowerCaseKey(name);
    }
  }
  // From the last row back: each made key ends where the next one begins.
  std::vector<std::string_view> keys(all.size());
  for (std::size_t i = all.size(), end = made.size(); i-- > 0;) {
    keys[i] = rows.name(all[i]);
    if (madeAt[i] != kOwnName) {
      keys[i] = std::string_view(made).substr(madeAt[i], end - madeAt[i]);
      end = madeAt[i];
    }
  }
  std::size_t common = keys[0].size();
  for (const std::string_view key : keys) {
    const std::size_t n = std::min(common, key.size());
    common = static_cast<std::size_t>(std::mismatch(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n),
                                                    keys[0].begin()).first - key.begin());
  }
  std::vector<KeyedRow> keyed(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::uint64_t window = 0;
    for (std::size_t at = common; at < common + 8; ++at) {
      window = window << 8 | (at < keys[i].size() ? static_cast<unsigned char>(keys[i][at]) : 0u);
    }
    keyed[i] = {window, static_cast<std::uint32_t>(i), all[i].isDir};
  }
  // The same comparisons in the same order as the unkeyed sort makes: rows
  // that tie come out as they would there.
  std::sort(keyed.begin(), keyed.end(), [&keys](const KeyedRow& a, const KeyedRow& b) {
    if (a.isDir != b.isDir) return a.isDir;
    if (a.window != b.window) return a.window < b.window;
    return lessBytes(keys[a.index], keys[b.index]);
  });
  const std::vector<ListingRow> before(all.begin(), all.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) all[i] = before[keyed[i].index];
}

}  // namespace

void sortListing(ListingRows& rows) {
  if (rows.rows().size() <= kKeyedSortRows) {
    sortKeyed(rows);
    return;
  }
  std::sort(rows.rows().begin(), rows.rows().end(), [&rows](const ListingRow& a, const ListingRow& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return compareLowerCase(rows.name(a), rows.name(b)) < 0;
  });
}

}  // namespace mossgate::browse
