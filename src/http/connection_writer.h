// The response writer of a connection: holds the reply's fields until the
// status is written, buffers the body until the handler returns (then sends
// it with a computed Content-Length), or streams it when the handler declared
// Content-Length before the first body byte.
#pragma once
#include <string>

#include "http/exchange.h"
#include "http/response_writer.h"
#include "http/stream_body.h"

namespace mossgate::http {

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Exchange& x, StreamBody& body) : x_(x), body_(body) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  asio::awaitable<error_code> write(std::string_view bytes) override;
  asio::awaitable<error_code> sendFile(int fd, std::int64_t offset, std::int64_t length) override;
  bool headerWritten() const override { return status_ != 0; }

  // After the handler has returned: sends whatever is still due (a status of
  // 200 when none was written, the buffered body) and settles whether the
  // connection can be kept (x.closeAfter). Fails when the reply could not be
  // sent whole.
  asio::awaitable<error_code> finish();

 private:
  // The status line and the fields as they go out.
  std::string headBlock(std::string_view firstBody);
  asio::awaitable<error_code> sendHead(std::string_view firstBody);
  // Sends at once what the socket takes (with the send flags given), the
  // rest as sendBuffers does.
  asio::awaitable<error_code> sendNow(std::string_view bytes, int flags);
  // A small file body read into the head's buffer and sent with it: for a
  // few KiB one copy costs less than a second send and sendfile's splice.
  asio::awaitable<error_code> sendHeadWithBody(std::string head, int fd, std::int64_t offset, std::int64_t length);
  // Records a failed send, after which the connection closes; returns ec.
  error_code fail(error_code ec);
  error_code makeNonBlocking();
  asio::awaitable<error_code> sendBuffers(std::string_view a, std::string_view b);
  asio::awaitable<error_code> waitWritable();
  asio::awaitable<error_code> copyFile(int fd, std::int64_t offset, std::int64_t length);

  Exchange& x_;
  StreamBody& body_;
  Headers headers_;     // what the handler edits
  Headers sent_;        // fixed by writeHeader; what goes out
  int status_ = 0;
  bool streamed_ = false;         // Content-Length declared: the body streams
  std::int64_t declared_ = 0;
  std::int64_t written_ = 0;      // body bytes accepted so far
  bool headSent_ = false;
  std::string buffered_;
  error_code failed_;
};

}  // namespace mossgate::http
