#include "browse/preconditions.h"

#include "base/ascii.h"
#include "base/http_date.h"
#include "browse/entity_tag.h"

namespace mossgate::browse {
namespace {

using TagMatch = bool (*)(std::string_view, std::string_view);

// Whether the comma-separated list (of If-Match or If-None-Match) holds a "*",
// or a tag that matches etag, before anything that is not an entity tag.
bool listHolds(std::string_view list, std::string_view etag, TagMatch matches) {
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
    if (!etag.empty() && matches(list.substr(0, n), etag)) return true;
    list.remove_prefix(n);
  }
}

}  // namespace

Precondition evaluatePreconditions(const ConditionalHeaders& h, std::string_view etag,
                                   std::optional<std::int64_t> modified, std::int64_t now) {
  // A date header holds when the file is known and the date parses.
  auto dateOf = [&](std::string_view value) -> std::optional<std::int64_t> {
    if (value.empty() || !modified) return std::nullopt;
    return base::parseHttpDate(value, now);
  };

  if (!h.ifMatch.empty()) {
    if (!listHolds(h.ifMatch, etag, strongMatch)) return Precondition::Failed;
  } else if (const auto since = dateOf(h.ifUnmodifiedSince)) {
    if (*modified > *since) return Precondition::Failed;
  }

  if (!h.ifNoneMatch.empty()) {
    // Only GET and HEAD come here, for which a match is "not modified";
    // without one the request goes on and If-Modified-Since has no say.
    return listHolds(h.ifNoneMatch, etag, weakMatch) ? Precondition::NotModified : Precondition::Proceed;
  }
  if (const auto since = dateOf(h.ifModifiedSince)) {
    if (*modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(std::string_view ifRange, std::string_view etag, std::int64_t modified, std::int64_t now) {
  if (ifRange.empty()) return true;
  if (ifRange.front() == '"' || ifRange.starts_with("W/")) {
    return entityTagLength(ifRange) == ifRange.size() && !etag.empty() && strongMatch(ifRange, etag);
  }
  const auto date = base::parseHttpDate(ifRange, now);
  return date && *date == modified && modified <= now - 1;
}

}  // namespace mossgate::browse
