// The log line of a reply that could not be written: "写入响应失败: " and the
// error's text. Any client causes one at will by going away before its reply
// is sent, so the lines are limited to one a minute (base::RateLimitedLog);
// the failures left out are counted in the next line.
#pragma once
#include "http/asio.h"

namespace mossgate::http {

void logWriteFailure(const error_code& ec);

}  // namespace mossgate::http
