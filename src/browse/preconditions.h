// Conditional requests against a file that has a modification time and,
// when it is a regular file, a strong entity tag (see entity_tag.h). No I/O.
// The checks run in the order If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since. A list header holds when a "*", or an entity tag that
// matches the file's, comes before anything that is not an entity tag:
// If-Match compares strongly, If-None-Match weakly.
//   If-Match: *                       -> Proceed
//   If-Match: "abc" (another tag)     -> Failed (412)
//   If-Match: <the file's tag>        -> Proceed
//   If-None-Match: *                  -> NotModified (304)
//   If-None-Match: W/<the file's tag> -> NotModified (304)
//   If-Modified-Since: <mtime>        -> NotModified (304)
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

// etag: the file's entity tag, empty when it has none (then only "*" holds).
// modified: the file's time cut to whole seconds since the epoch, or nothing
// when the time is unknown (the epoch itself or the zero time), in which case
// If-Unmodified-Since and If-Modified-Since are ignored. A date that does not
// parse makes its header count as absent. now reads two-digit years.
Precondition evaluatePreconditions(const ConditionalHeaders& headers, std::string_view etag,
                                   std::optional<std::int64_t> modified, std::int64_t now);

// Whether a Range header may be honoured under If-Range. Yes when If-Range
// is empty; when it is an entity tag, only if that tag equals etag (strong
// comparison: a weak tag never does); when it is a date, only if the date
// equals modified to the second and modified lies at least one second before
// now, the reply's date: a time read within its own second may stand for two
// versions of the file. Any other text never allows the range.
bool ifRangeAllows(std::string_view ifRange, std::string_view etag, std::int64_t modified, std::int64_t now);

}  // namespace mossgate::browse
