#include "http/write_failure.h"

#include <chrono>
#include <string>

#include "base/log.h"

namespace mossgate::http {

void logWriteFailure(const error_code& ec) {
  static base::RateLimitedLog log(std::chrono::minutes(1));
  const std::string line = "写入响应失败: " + ec.message();
  log.log(line);
}

}  // namespace mossgate::http
