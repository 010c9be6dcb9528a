// The request body read straight off the connection, decoded from
// Content-Length or chunked framing, one piece per read. Sends
// "100 Continue" before the first read when the client asked for it and the
// reply has not begun.
#pragma once
#include <optional>
#include <string>

#include "http/connection_reuse.h"
#include "http/exchange.h"
#include "http/request.h"

namespace mossgate::http {

class StreamBody final : public BodyReader {
 public:
  explicit StreamBody(Exchange& x) : x_(x) {}

  asio::awaitable<ReadResult> read(std::span<char> buf) override;

  // Called once, as the reply's head is fixed: reads what is left of the body
  // (up to kMaxPostHandlerDrain bytes, held so that the handler can still read
  // them) so that the head can say whether the connection stays open.
  asio::awaitable<BodyLeft> settle();
  // The same when that needs no read (no body, or all of it read, or too
  // much left to read); nothing when it does, and then settle() reads.
  std::optional<BodyLeft> settleNow();

  // The body's framing failed and the handler never read any of it: the
  // request is answered 400 instead of the handler's reply. (A handler that
  // read the body answers itself: it saw the failure, or it took what it
  // needed before the fault, as an upload does that stops at its closing
  // boundary; the connection then closes after its reply.)
  bool refuseInsteadOfReply() const { return malformed_ && !handlerRead_; }

 private:
  // Whether the body has been read to its end (or there is none).
  bool bodyDone() const { return !x_.parser || x_.parser->is_done(); }
  asio::awaitable<ReadResult> readWire(std::span<char> buf);
  asio::awaitable<error_code> sendContinue();

  Exchange& x_;
  std::string held_;          // body bytes read by settle() and not yet handed out
  std::size_t heldFrom_ = 0;
  error_code failed_;
  bool malformed_ = false;    // failed_ is a framing fault, not a cut or a time-out
  bool handlerRead_ = false;  // the handler has called read()
};

}  // namespace mossgate::http
