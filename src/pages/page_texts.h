// The page texts built into the program from src/pages/*.html, by file name
// without ".html" ("error", "directory_listing").
#pragma once
#include <string_view>

namespace mossgate::pages {

// The text stored under name, or empty when there is none.
std::string_view pageText(std::string_view name);

}  // namespace mossgate::pages
