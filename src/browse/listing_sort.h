// The order of a directory page: the parent entry first (it is not among
// the rows; the page puts it there), then directories, then everything
// else, each group by lower-cased name.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "browse/directory_listing_rows.h"

namespace mossgate::browse {

// name with every character replaced by its Unicode simple lower-case
// mapping, as UTF-8; a byte that is not part of valid UTF-8 counts as U+FFFD.
//   lowerCaseKey("ÄbC") -> "äbc"    lowerCaseKey("a\xff") -> "a\uFFFD"
std::string lowerCaseKey(std::string_view name);

// lowerCaseKey(a) compared byte by byte with lowerCaseKey(b) (< 0, 0, > 0),
// without making either key: ASCII is lowered in place and only a byte of
// 0x80 or above is decoded, one character at a time.
int compareLowerCase(std::string_view a, std::string_view b);

// Sorts the rows in place: directories before the rest, then by
// compareLowerCase of their names. Rows that tie keep no particular order.
// Up to kKeyedSortRows rows, each name's key is made once beforehand (a
// record per row, and a copy of each name that lowering changes); a larger
// listing lowers names as it compares them and costs nothing beside its rows.
inline constexpr std::size_t kKeyedSortRows = 4096;
void sortListing(ListingRows& rows);

}  // namespace mossgate::browse
