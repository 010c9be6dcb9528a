// Conditional requests against a file that has a modification time and no
// entity tag. No I/O. The checks run in the order If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since; a list header holds
// only when a "*" comes before anything that is not an entity tag, since no
// entity tag of ours can match.
//   If-Match: *                 -> Proceed
//   If-Match: "abc"             -> Failed (412)
//   If-None-Match: *            -> NotModified (304)
//   If-Modified-Since: <mtime>  -> NotModified (304)
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace mossgate::browse {

// The request's conditional header values; an empty value counts as absent.
struct ConditionalHeaders {
  std::string_view ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince;
};

enum class Precondition { Proceed, NotModified, Failed };

// modified: the file's time cut to whole seconds since the epoch, or nothing
// when the time is unknown (the epoch itself or the zero time), in which case
// If-Unmodified-Since and If-Modified-Since are ignored. A date that does not
// parse makes its header count as absent. now reads two-digit years.
Precondition evaluatePreconditions(const ConditionalHeaders& headers, std::optional<std::int64_t> modified,
                                   std::int64_t now);

// Whether a Range header may be honoured under If-Range: yes when If-Range is
// empty or is a date equal to modified to the second; an entity tag or any
// other text never matches.
bool ifRangeAllows(std::string_view ifRange, std::int64_t modified, std::int64_t now);

}  // namespace mossgate::browse
