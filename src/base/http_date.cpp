#include "base/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace mossgate::base {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(11017).year == 2000 && civilFromDays(11017).month == 3);

constexpr bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text; every step either consumes what it expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Exactly n ASCII digits.
  bool digits(std::size_t n, unsigned& out) {
    if (rest_.size() < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    rest_.remove_prefix(n);
    out = v;
    return true;
  }

  // One of the names; its index.
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, unsigned& index) {
    for (std::size_t i = 0; i < N; ++i) {
      // Longer names first would matter only if one name prefixed another; none does.
      if (literal(names[i])) {
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }

  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Fields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool timeOfDay(Cursor& c, Fields& f) {
  return c.digits(2, f.hour) && c.literal(":") && c.digits(2, f.minute) && c.literal(":") &&
         c.digits(2, f.second);
}

std::optional<std::int64_t> toSeconds(const Fields& f) {
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<Fields> imfFixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  unsigned ignored = 0, year = 0;
  if (!(c.oneOf(kDayNames, ignored) && c.literal(", ") && c.digits(2, f.day) && c.literal(" ") &&
        c.oneOf(kMonthNames, f.month) && c.literal(" ") && c.digits(4, year) && c.literal(" ") &&
        timeOfDay(c, f) && c.literal(" GMT") && c.done()))
    return std::nullopt;
  f.month += 1;
  f.year = year;
  return f;
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<Fields> rfc850Date(std::string_view text, std::int64_t now) {
  Cursor c(text);
  Fields f;
  unsigned ignored = 0, yy = 0;
  if (!(c.oneOf(kLongDayNames, ignored) && c.literal(", ") && c.digits(2, f.day) && c.literal("-") &&
        c.oneOf(kMonthNames, f.month) && c.literal("-") && c.digits(2, yy) && c.literal(" ") &&
        timeOfDay(c, f) && c.literal(" GMT") && c.done()))
    return std::nullopt;
  f.month += 1;
  // A year more than 50 years ahead stands for the one a century earlier.
  const std::int64_t nowYear = civilFromDays(now >= 0 ? now / kSecondsPerDay
                                                      : (now - kSecondsPerDay + 1) / kSecondsPerDay)
                                   .year;
  const std::int64_t century = nowYear - ((nowYear % 100) + 100) % 100;
  std::int64_t year = century + yy;
  if (year > nowYear + 50) year -= 100;
  f.year = year;
  return f;
}

// Sun Nov  6 08:49:37 1994
std::optional<Fields> asctimeDate(std::string_view text) {
  Cursor c(text);
  Fields f;
  unsigned ignored = 0, year = 0;
  if (!(c.oneOf(kDayNames, ignored) && c.literal(" ") && c.oneOf(kMonthNames, f.month) && c.literal(" ")))
    return std::nullopt;
  if (!(c.literal(" ") ? c.digits(1, f.day) : c.digits(2, f.day))) return std::nullopt;
  if (!(c.literal(" ") && timeOfDay(c, f) && c.literal(" ") && c.digits(4, year) && c.done()))
    return std::nullopt;
  f.month += 1;
  f.year = year;
  return f;
}

}  // namespace

namespace {

std::size_t formatInto(std::int64_t unixSeconds, char* out) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900;
  const std::string_view day = kDayNames[static_cast<std::size_t>(utc.tm_wday)];
  const std::string_view month = kMonthNames[static_cast<std::size_t>(utc.tm_mon)];
  if (year >= 0 && year <= 9999) {
    constexpr std::string_view kTemplate = "Sun, 00 Jan 0000 00:00:00 GMT";
    kTemplate.copy(out, kTemplate.size());
    day.copy(out, 3);
    writeTwoDigits(out, 5, utc.tm_mday);
    month.copy(out + 8, 3);
    writeTwoDigits(out, 12, year / 100);
    writeTwoDigits(out, 14, year % 100);
    writeTwoDigits(out, 17, utc.tm_hour);
    writeTwoDigits(out, 20, utc.tm_min);
    writeTwoDigits(out, 23, utc.tm_sec);
    return kTemplate.size();
  }
  const int n = std::snprintf(out, kHttpDateCapacity, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", day.data(),
                              utc.tm_mday, month.data(), year, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return n > 0 ? std::min(static_cast<std::size_t>(n), kHttpDateCapacity - 1) : 0;
}

}  // namespace

std::size_t writeHttpDate(std::int64_t unixSeconds, char* out) {
  // The text of the last time asked for on this thread: a file asked for
  // again and again has one modification time. Only the formatting is
  // remembered; the time itself is the caller's, read afresh.
  thread_local std::int64_t lastSeconds = 0;
  thread_local std::size_t lastSize = 0;
  thread_local char lastText[kHttpDateCapacity];
  if (lastSize == 0 || unixSeconds != lastSeconds) {
    lastSize = formatInto(unixSeconds, lastText);
    lastSeconds = unixSeconds;
  }
  std::copy_n(lastText, lastSize, out);
  return lastSize;
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  char out[kHttpDateCapacity];
  return std::string(out, writeHttpDate(unixSeconds, out));
}

bool writeLocalMinute(const std::tm& local, char* out) {
  const int year = local.tm_year + 1900;
  if (year < 1000 || year > 9999) return false;
  writeTwoDigits(out, 0, year / 100);
  writeTwoDigits(out, 2, year % 100);
  out[4] = '-';
  writeTwoDigits(out, 5, local.tm_mon + 1);
  out[7] = '-';
  writeTwoDigits(out, 8, local.tm_mday);
  out[10] = ' ';
  writeTwoDigits(out, 11, local.tm_hour);
  out[13] = ':';
  writeTwoDigits(out, 14, local.tm_min);
  return true;
}

std::string formatLocalMinute(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  if (writeLocalMinute(local, text)) return std::string(text, 16);
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
}

// The clock the replies' Date fields are read from (time(), which reads the
// kernel's last tick and no clock), so that what a reply compares with now
// and the date it carries agree.
std::int64_t currentUnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now) {
  std::optional<Fields> f = imfFixdate(text);
  if (!f) f = rfc850Date(text, now);
  if (!f) f = asctimeDate(text);
  if (!f) return std::nullopt;
  return toSeconds(*f);
}

}  // namespace mossgate::base
