// Reads a media type such as "text/html; charset=utf-8": a type and subtype
// of token characters, then parameters of the form name=token or
// name="quoted string". No I/O.
//   parseMediaType("text/plain")                 -> {"text/plain", {}}
//   parseMediaType("Text/HTML; Charset=\"x\"")   -> {"text/html", {{"charset", "x"}}}
//   parseMediaType("text")                       -> nothing
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgate::browse {

struct MediaType {
  std::string essence;  // type "/" subtype, lower-cased
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower-cased, values unquoted
};

// Nothing when the text is not a media type, or names a parameter twice.
// A trailing ";" is allowed.
std::optional<MediaType> parseMediaType(std::string_view text);

}  // namespace mossgate::browse
