// The request body read straight off the connection, decoded from
// Content-Length or chunked framing, one piece per read. Sends
// "100 Continue" before the first read when the client asked for it.
#pragma once
#include "http/exchange.h"
#include "http/request.h"

namespace mossgate::http {

class StreamBody final : public BodyReader {
 public:
  explicit StreamBody(Exchange& x) : x_(x) {}

  asio::awaitable<ReadResult> read(std::span<char> buf) override;

  // After the handler: reads and drops what is left of the body so that the
  // next request can be read. False when the connection cannot be kept: the
  // rest is longer than kMaxPostHandlerDrain, the client still waits for
  // "100 Continue", or the body failed.
  asio::awaitable<bool> discardRest();

 private:
  Exchange& x_;
  error_code failed_;
};

}  // namespace mossgate::http
