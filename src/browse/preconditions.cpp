#include "browse/preconditions.h"

#include "base/ascii.h"
#include "base/http_date.h"

namespace mossgate::browse {
namespace {

bool isEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

// Length of the entity tag at the start of s ("xyz" or W/"xyz"), 0 when none.
std::size_t entityTagLength(std::string_view s) {
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (!isEtagChar(static_cast<unsigned char>(s[i]))) return 0;
  }
  return 0;
}

// Whether the comma-separated list (of If-Match or If-None-Match) holds a "*"
// before anything that is not an entity tag.
bool listHoldsStar(std::string_view list) {
  while (true) {
    list = base::trimLeadingBlanks(list, base::kOws);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    const std::size_t n = entityTagLength(list);
    if (n == 0) return false;
    list.remove_prefix(n);
  }
}

}  // namespace

Precondition evaluatePreconditions(const ConditionalHeaders& h, std::optional<std::int64_t> modified,
                                   std::int64_t now) {
  // A date header holds when the file is known and the date parses.
  auto dateOf = [&](std::string_view value) -> std::optional<std::int64_t> {
    if (value.empty() || !modified) return std::nullopt;
    return base::parseHttpDate(value, now);
  };

  if (!h.ifMatch.empty()) {
    if (!listHoldsStar(h.ifMatch)) return Precondition::Failed;
  } else if (const auto since = dateOf(h.ifUnmodifiedSince)) {
    if (*modified > *since) return Precondition::Failed;
  }

  if (!h.ifNoneMatch.empty()) {
    // No entity tag matches, so without a "*" the request goes on and
    // If-Modified-Since has no say.
    return listHoldsStar(h.ifNoneMatch) ? Precondition::NotModified : Precondition::Proceed;
  }
  if (const auto since = dateOf(h.ifModifiedSince)) {
    if (*modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(std::string_view ifRange, std::int64_t modified, std::int64_t now) {
  if (ifRange.empty()) return true;
  const auto date = base::parseHttpDate(ifRange, now);
  return date && *date == modified;
}

}  // namespace mossgate::browse
