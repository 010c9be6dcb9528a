#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace mossgate::base {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);  // one write, so lines from many threads never interleave
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

std::optional<std::string> RateLimitedLog::admit(std::string_view message, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++leftOut_;
    return std::nullopt;
  }
  last_ = now;
  std::string line(message);
  if (leftOut_ > 0) line += "（另有 " + std::to_string(leftOut_) + " 次未记录）";
  leftOut_ = 0;
  return line;
}

void RateLimitedLog::log(std::string_view message) {
  if (const auto line = admit(message, Clock::now())) logLine(*line);
}

}  // namespace mossgate::base
