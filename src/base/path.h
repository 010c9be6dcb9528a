// Lexical slash-path cleaning, with no file-system access.
//   cleanPath("/a/./b//c/../d/") -> "/a/b/d"
//   cleanPath("/..") -> "/"      cleanPath("") -> "."
#pragma once
#include <memory_resource>
#include <string>
#include <string_view>

namespace mossgate::base {

// Runs of slashes become one, "." elements go, ".." removes the element
// before it (and stays at the root of a rooted path), a trailing slash goes
// unless the result is "/"; an empty result is ".".
std::string cleanPath(std::string_view path);

// Whether path is rooted and cleanPath leaves it as it is: "/", or "/"
// followed by elements that are neither empty, "." nor "..", with no
// trailing slash. A scan, no copy: a request's path usually is one.
bool isCleanRootedPath(std::string_view path);

// Joins two slash paths with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
// The same into out, in out's own memory (a request's arena).
void joinPath(std::string_view a, std::string_view b, std::pmr::string& out);

}  // namespace mossgate::base
