#include "browse/listing_sort.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace mossgate::browse {

std::string lowerCaseKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  std::size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      key += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      ++i;
      continue;
    }
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(name.size() - i), &codePoint);
    if (n <= 0) {
      codePoint = 0xFFFD;  // one invalid byte
      i += 1;
    } else {
      codePoint = utf8proc_tolower(codePoint);
      i += static_cast<std::size_t>(n);
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(codePoint, encoded);
    key.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(len));
  }
  return key;
}

void sortListing(std::vector<pages::FileInfo>& rows) {
  struct Keyed {
    int group;  // 0 parent entry, 1 directory, 2 anything else
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const pages::FileInfo& row = rows[i];
    keyed.push_back({row.IsParent ? 0 : (row.IsDir ? 1 : 2), lowerCaseKey(row.Name), i});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.key < b.key;
  });
  // Rows are moved into their places along the permutation's cycles, in
  // place: a second vector of rows would be as large again.
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (keyed[i].index == i) continue;
    pages::FileInfo held = std::move(rows[i]);
    std::size_t at = i;
    while (keyed[at].index != i) {
      const std::size_t from = keyed[at].index;
      rows[at] = std::move(rows[from]);
      keyed[at].index = at;
      at = from;
    }
    rows[at] = std::move(held);
    keyed[at].index = at;
  }
}

}  // namespace mossgate::browse
