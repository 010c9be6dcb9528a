// The date of HTTP header fields (IMF-fixdate, always UTC):
//   httpDate(784111777) -> "Sun, 06 Nov 1994 08:49:37 GMT"
#pragma once
#include <ctime>
#include <string>

namespace mossgate::base {

std::string httpDate(std::time_t t);

}  // namespace mossgate::base
