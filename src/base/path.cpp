/*
 * Cleans and joins slash paths by their text alone. cleanInto builds the clean form in one pass,
 * for either string type. Both joinPath forms first try joinCleanInto, which merely concatenates
 * when isCleanRootedPath accepts both sides, and otherwise glue the parts with a slash and run the
 * full cleaning.
 */
#include "base/path.h"

#include <algorithm>

namespace mossgate::base {

namespace {

// out is cleared before path is read, so path must not be a view of out.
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
      // Drops the last element with the slash before it. For "/a/b/.." out is "/a/b", w goes from
      // 3 to 2, where the slash is, and "/a" remains.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A leading ".." that was kept must not be removed by the next one, so the limit moves
        // past it: "a/../../b" gives "../b".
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

bool isCleanRootedPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  // Each element runs from just after a slash to the next slash or the end.
  std::size_t start = 1;
  // The last element has end at path.size(), so start becomes one more than that and the loop
  // ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::size_t length = end - start;
    if (length == 0) return false;
    if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) return false;
    start = end + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanInto(path, out);
  return out;
}

namespace {

// The join of two clean rooted paths is their concatenation, but for "/".
template <class String>
bool joinCleanInto(std::string_view a, std::string_view b, String& out) {
  if (!isCleanRootedPath(a) || !isCleanRootedPath(b)) return false;
  // A plain concatenation with "/" would leave a trailing slash or a double one, so the other path
  // is taken alone.
  if (b.size() == 1) {
    out.assign(a);
  } else if (a.size() == 1) {
    out.assign(b);
  } else {
    out.clear();
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
  }
  return true;
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (std::string out; joinCleanInto(a, b, out)) return out;
  // An empty a still gets the slash, so "" and "b" join to "/b".
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined += a;
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

void joinPath(std::string_view a, std::string_view b, std::pmr::string& out) {
  if (joinCleanInto(a, b, out)) return;
  // Built apart from out, which cleanInto clears first, but with out's allocator so that it uses
  // the same memory.
  std::pmr::string joined(out.get_allocator());
  joined.reserve(a.size() + b.size() + 1);
  joined += a;
  joined += '/';
  joined += b;
  cleanInto(joined, out);
}

}  // namespace mossgate::base
