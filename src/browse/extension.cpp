/*
 * Both functions search from the end of the path, so a path that ends in "/" gives an empty view
 * from either.
 */
#include "browse/extension.h"

namespace mossgate::browse {

std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

std::string_view baseNameOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace mossgate::browse
