// HTTP dates: the IMF-fixdate the server writes (Date, Last-Modified), and
// the three forms a client may send (IMF-fixdate, the obsolete RFC 850 form
// and asctime); and the local minute that the pages show. No I/O.
//   formatHttpDate(1709618828)                        -> "Tue, 05 Mar 2024 06:07:08 GMT"
//   parseHttpDate("Tuesday, 05-Mar-24 06:07:08 GMT")  -> 1709618828
//   parseHttpDate("Tue Mar  5 06:07:08 2024")         -> 1709618828
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

// Seconds since 1970-01-01 00:00:00 UTC as "Tue, 05 Mar 2024 06:07:08 GMT".
// Runs for every reply, so it fills a fixed template digit by digit.
std::string formatHttpDate(std::int64_t unixSeconds);

// The same written into out, which holds kHttpDateCapacity bytes; returns
// the length (29 for the years 0 to 9999). A reply writes its dates with it
// without taking memory.
inline constexpr std::size_t kHttpDateCapacity = 48;
std::size_t writeHttpDate(std::int64_t unixSeconds, char* out);

// The current time in whole seconds since the epoch.
std::int64_t currentUnixSeconds();

// Seconds since the epoch, or nothing when the text is none of the three
// forms or names no real calendar time. The two-digit year of the RFC 850
// form is read in the century of now, or the one before when that would put
// it more than 50 years after now.
std::optional<std::int64_t> parseHttpDate(std::string_view text,
                                          std::int64_t now = currentUnixSeconds());

// Local time as "YYYY-MM-DD HH:MM", as the directory page shows its rows'
// times and the time of rendering.
std::string formatLocalMinute(std::int64_t unixSeconds);
// The same for a broken-down local time, into out[0..16), for years 1000 to
// 9999; false (and nothing written) for any other year.
bool writeLocalMinute(const std::tm& local, char* out);

// Writes v (0-99) as two decimal digits over out[at] and out[at + 1]: the
// date writers fill fixed templates ("0000-00-00 00:00") with it.
inline void writeTwoDigits(char* out, std::size_t at, int v) {
  out[at] = static_cast<char>('0' + v / 10);
  out[at + 1] = static_cast<char>('0' + v % 10);
}
inline void writeTwoDigits(std::string& out, std::size_t at, int v) { writeTwoDigits(out.data(), at, v); }

}  // namespace mossgate::base
