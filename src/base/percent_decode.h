// Percent-decoding: "%XX" (either case) becomes the byte 0xXX. No I/O.
//   percentDecode("a%20b+c")  -> "a b+c"     (paths, RFC 2231 parameter values)
//   formDecode("a%20b+c")     -> "a b c"     (form-encoded queries: "+" is a blank)
//   percentDecode("100%")     -> nothing     (a "%" without two hex digits)
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

// Nothing when a "%" is not followed by two hexadecimal digits; every other
// byte, "+" included, stands for itself. A decoded byte may be any byte,
// NUL, "/" and "%" included: callers judge what the result may hold.
std::optional<std::string> percentDecode(std::string_view s);

// As percentDecode, but a "+" is read as a blank.
std::optional<std::string> formDecode(std::string_view s);

}  // namespace mossgate::base
