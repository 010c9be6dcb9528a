// The plain-text error reply: Content-Type "text/plain; charset=utf-8"
// (replacing any earlier one), X-Content-Type-Options "nosniff", the status,
// then the message and a line feed as the body. Removes no other field.
#pragma once
#include <string_view>

#include "http/asio.h"
#include "http/response_writer.h"

namespace mossgate::http {

asio::awaitable<void> plainError(ResponseWriter& w, std::string_view message, int status);

}  // namespace mossgate::http
