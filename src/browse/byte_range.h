// Parses a Range header against a file's size. No I/O; never throws.
//   parseRange("bytes=0-9", 100)        -> ranges {{0, 10}}
//   parseRange("bytes=-500", 100)       -> ranges {{0, 100}}
//   parseRange("bytes=100-", 100)       -> RangeError{"invalid range: failed to overlap", true}
//   parseRange("bytes=0-10,5-15", 12)   -> ranges {} (more bytes than the file: send it whole)
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mossgate::browse {

struct ByteRange {
  std::int64_t start = 0, length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeError {
  std::string_view message;  // "invalid range" or "invalid range: failed to overlap"
  bool noOverlap = false;    // the reply then names the size: "bytes */SIZE"
  friend bool operator==(const RangeError&, const RangeError&) = default;
};

inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// An empty vector means the whole file: no header, a header of empty specs
// only, or ranges that add up to more than the file. Ranges come in the order
// asked, neither sorted nor merged; each is non-empty and lies inside the file.
// A spec that selects no byte of the file (first at or past the end, or a
// suffix that comes to zero bytes) is dropped; when all are dropped the
// result is the no-overlap error.
std::variant<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, std::int64_t size);

// The same into ranges, which is cleared first; nothing when it parses. Over
// a request's arena a range request takes no memory of its own.
std::optional<RangeError> parseRange(std::string_view header, std::int64_t size,
                                     std::pmr::vector<ByteRange>& ranges);

// "bytes FIRST-LAST/SIZE" for a Content-Range field.
std::string contentRange(const ByteRange& range, std::int64_t size);

// The same written into out, which holds kContentRangeCapacity bytes;
// returns the length.
inline constexpr std::size_t kContentRangeCapacity = 72;
std::size_t writeContentRange(const ByteRange& range, std::int64_t size, char* out);

}  // namespace mossgate::browse
