/*
 * Sends a short text error through the writer it is given.
 */
#include "http/reply.h"

#include <string>

namespace mossgate::http {

asio::awaitable<void> plainError(ResponseWriter& w, std::string_view message, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // Must follow both fields: header changes after the status are not sent.
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body += message;
  body += '\n';
  co_await w.write(body);
}

}  // namespace mossgate::http
