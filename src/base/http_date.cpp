#include "base/http_date.h"

#include <cstdio>

namespace mossgate::base {

std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: this runs for every reply, printf costs more.
    std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
    const auto two = [&out](std::size_t at, int v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    out.replace(0, 3, kDays[utc.tm_wday]);
    two(5, utc.tm_mday);
    out.replace(8, 3, kMonths[utc.tm_mon]);
    two(12, year / 100);
    two(14, year % 100);
    two(17, utc.tm_hour);
    two(20, utc.tm_min);
    two(23, utc.tm_sec);
    return out;
  }
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                              kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace mossgate::base
