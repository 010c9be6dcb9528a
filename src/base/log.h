// The dated log line on standard error: "2024/03/05 14:07:08 message\n" in
// local time, no prefix, written at once (standard error is never buffered).
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

void logLine(std::string_view message);

// logLine, then exit with status 1.
[[noreturn]] void logFatal(std::string_view message);

// Writes text to standard output at once, also when it is a pipe or a file.
void printOut(std::string_view text);

// For lines any client can cause at will (a reply to a client that went
// away): at most one per interval. The lines left out are counted, and the
// next line written says how many there were:
//   "写入响应失败: Broken pipe（另有 12 次未记录）"
// Thread-safe.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedLog(Clock::duration interval) : interval_(interval) {}

  // Writes message as a log line unless one went out less than interval ago.
  void log(std::string_view message);
  // The decision alone, at now: the text to write, or nothing.
  std::optional<std::string> admit(std::string_view message, Clock::time_point now);

 private:
  std::mutex mutex_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::int64_t leftOut_ = 0;
};

}  // namespace mossgate::base
