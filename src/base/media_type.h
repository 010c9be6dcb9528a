// Parses a media type or disposition header value with its parameters:
//   "multipart/form-data; boundary=xyz"        -> {"multipart/form-data", {{"boundary", "xyz"}}}
//   "form-data; name=\"file\"; filename*=UTF-8''%E2%82%AC.txt"
//                                              -> {"form-data", {{"name", "file"}, {"filename", "€.txt"}}}
// The type and the parameter names come back in lower case. Quoted values are
// unquoted; extended values (RFC 2231: name*=charset'lang'%xx, continuations
// name*0, name*1*, ...) are decoded to UTF-8. No I/O; never throws.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

struct MediaType {
  std::string type;                           // "multipart/form-data", "form-data"
  std::map<std::string, std::string> params;  // lower-case names
};

// Nothing when the type is not a token (optionally "token/token"), when a
// parameter is malformed, or when one name is given twice with different values.
std::optional<MediaType> parseMediaType(std::string_view value);

}  // namespace mossgate::base
