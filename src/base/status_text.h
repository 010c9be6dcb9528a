// The reason phrase of a status code: statusText(303) -> "See Other";
// empty for a code without a standard phrase.
#pragma once
#include <string_view>

namespace mossgate::base {

std::string_view statusText(int status);

// Whether a reply with this status may carry a body (and Content-Length):
// not 1xx, 204 or 304.
bool bodyAllowedForStatus(int status);

}  // namespace mossgate::base
