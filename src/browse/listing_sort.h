// The order of a directory page: the parent entry first, then directories,
// then everything else, each group by lower-cased name.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "pages/page_data.h"

namespace mossgate::browse {

// name with every character replaced by its Unicode simple lower-case
// mapping, as UTF-8; a byte that is not part of valid UTF-8 counts as U+FFFD.
//   lowerCaseKey("ÄbC") -> "äbc"    lowerCaseKey("a\xff") -> "a\uFFFD"
std::string lowerCaseKey(std::string_view name);

// Sorts rows in place: a parent entry before all, directories before the
// rest, then lowerCaseKey(Name) compared byte by byte. Rows that tie keep no
// particular order. Each row's key is worked out once.
void sortListing(std::vector<pages::FileInfo>& rows);

}  // namespace mossgate::browse
