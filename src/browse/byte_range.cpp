/*
 * Turns a Range header into start and length pairs clipped to a file's size, and writes the
 * matching Content-Range text. Both parseRange overloads go through parseInto, a template so that
 * the same steps fill a plain or a pmr vector; they differ only in how the error is handed back.
 */
#include "browse/byte_range.h"

#include <charconv>
#include <optional>

#include "base/ascii.h"
#include "base/decimal.h"

namespace mossgate::browse {

namespace {

// Parses into ranges, left empty for the whole file; the error when the
// header is refused.
template <class Ranges>
std::optional<RangeError> parseInto(std::string_view header, std::int64_t size, Ranges& ranges) {
  constexpr std::string_view kUnit = "bytes=";
  const RangeError invalid{kInvalidRange, false};
  ranges.clear();
  if (header.empty()) return std::nullopt;
  if (!header.starts_with(kUnit)) return invalid;
  std::string_view rest = header.substr(kUnit.size());

  bool dropped = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view spec = base::trimBlanks(rest.substr(0, comma), base::kOws);
    if (!spec.empty()) {
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid;
      const std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
      if (first.empty()) {
        const auto n = base::parseDecimal(last, base::kUnsigned);
        if (!n) return invalid;
        // A suffix counts back from the end: "-30" of 100 bytes gives start 70 and length 30.
        const std::int64_t length = *n > size ? size : *n;
        if (length == 0) {
          dropped = true;  // the last zero bytes are no bytes at all
        } else {
          ranges.push_back({size - length, length});
        }
      } else {
        const auto start = base::parseDecimal(first, base::kUnsigned);
        if (!start) return invalid;
        // In an empty file every start lands here, so the lengths worked out below are at least 1.
        if (*start >= size) {
          dropped = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = base::parseDecimal(last, base::kUnsigned);
          if (!end || *end < *start) return invalid;
          // The end is inclusive: "90-200" of 100 bytes is cut to 99, which gives length 10.
          if (*end >= size) end = size - 1;
          ranges.push_back({*start, *end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // One range that can be served outweighs the dropped ones: "0-0,200-" of 100 bytes still gives
  // {0, 1}.
  if (dropped && ranges.empty()) return RangeError{kNoOverlap, true};
  std::int64_t total = 0;
  for (const ByteRange& r : ranges) {
    // Each length is at most size, so this cannot overflow before it stops.
    total += r.length;
    // Overlaps count twice: "0-59,40-99" of 100 bytes adds up to 120, so the ranges are given up.
    if (total > size) {
      ranges.clear();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (const auto error = parseInto(header, size, ranges)) return *error;
  return ranges;
}

std::optional<RangeError> parseRange(std::string_view header, std::int64_t size,
                                     std::pmr::vector<ByteRange>& ranges) {
  return parseInto(header, size, ranges);
}

std::string contentRange(const ByteRange& range, std::int64_t size) {
  char out[kContentRangeCapacity];
  return std::string(out, writeContentRange(range, size, out));
}

std::size_t writeContentRange(const ByteRange& range, std::int64_t size, char* out) {
  // At most 6 + 3 * 20 + 2 = 68 characters, signs included, so the capacity holds them. No NUL is
  // written.
  char* const end = out + kContentRangeCapacity;
  constexpr std::string_view kUnit = "bytes ";
  char* at = out + kUnit.copy(out, kUnit.size());
  at = std::to_chars(at, end, range.start).ptr;
  *at++ = '-';
  // The last position is inclusive, so the range must not be empty.
  at = std::to_chars(at, end, range.start + range.length - 1).ptr;
  *at++ = '/';
  at = std::to_chars(at, end, size).ptr;
  return static_cast<std::size_t>(at - out);
}

}  // namespace mossgate::browse
