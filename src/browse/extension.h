// The extension of a path and its last element, worked out on the text alone.
//   extensionOf("/srv/archive.tar.gz") -> ".gz"
//   extensionOf("/srv/.bashrc")        -> ".bashrc"
//   extensionOf("/srv/README")         -> ""
#pragma once
#include <string_view>

namespace mossgate::browse {

// From the last "." of the last path element to the end, dot included; empty
// when the last element holds no dot. The view points into path.
std::string_view extensionOf(std::string_view path);

// The text after the last "/", or the whole path when it holds none.
std::string_view baseNameOf(std::string_view path);

}  // namespace mossgate::browse
