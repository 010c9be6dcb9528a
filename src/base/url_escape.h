// Escaping for texts that go back to a client in a redirect.
//   escapeUrlPath("/a b/ü?")  -> "/a%20b/%C3%BC%3F"
#pragma once
#include <string>
#include <string_view>

namespace mossgate::base {

// Percent-encodes (as %XX, upper case) every byte that is not unreserved, a
// sub-delimiter, ":", "@" or "/": so CR, LF, NUL, blanks, "?", "#", "%" and
// bytes of 0x80 and above are always encoded.
std::string escapeUrlPath(std::string_view path);

// A raw query made safe for a header: control bytes, blanks, DEL and bytes of
// 0x80 and above are percent-encoded, everything else is kept.
std::string escapeQueryControls(std::string_view rawQuery);

}  // namespace mossgate::base
