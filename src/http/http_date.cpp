/*
 * Formats a time in UTC as HTTP's date: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
 */
#include "http/http_date.h"

#include <cstdio>

namespace mossgate::http {

std::string httpDate(std::time_t t) {
  // Fixed English names keep the text independent of the locale; tm_wday counts from Sunday as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&t, &utc);
  // A four-digit year makes 29 characters plus the NUL.
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                              kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace mossgate::http
