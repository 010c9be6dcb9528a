#include "base/path.h"

#include <algorithm>

namespace mossgate::base {

namespace {

template <class String>
void cleanInto(std::string_view path, String& out) {
  out.clear();
  if (path.empty()) {
    out = ".";
    return;
  }
  const bool rooted = path.front() == '/';
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // dotdot: the length of out below which ".." may not climb.
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      const std::size_t end = std::min(path.find('/', i), n);
      out.append(path.substr(i, end - i));
      i = end;
    }
  }
  if (out.empty()) out = ".";
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanInto(path, out);
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined += a;
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

void joinPath(std::string_view a, std::string_view b, std::pmr::string& out) {
  std::pmr::string joined(out.get_allocator());
  joined.reserve(a.size() + b.size() + 1);
  joined += a;
  joined += '/';
  joined += b;
  cleanInto(joined, out);
}

}  // namespace mossgate::base
