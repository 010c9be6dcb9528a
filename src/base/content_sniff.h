// The Content-Type given to a reply whose handler set none, from its first
// body bytes: an HTML document type declaration (after optional blanks,
// any case) gives HTML, anything else plain text.
//   sniffContentType("  <!doctype html><p>") -> "text/html; charset=utf-8"
#pragma once
#include <string_view>

namespace mossgate::base {

std::string_view sniffContentType(std::string_view firstBytes);

}  // namespace mossgate::base
