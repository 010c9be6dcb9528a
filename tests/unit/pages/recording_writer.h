// A ResponseWriter that keeps what a handler writes, for tests that call
// handlers directly, a request made of header fields alone, and a way to run
// a handler's coroutine to its end.
#pragma once
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace mossgate::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sentHeaders_ = headers_;
  }
  asio::awaitable<error_code> write(std::string_view bytes) override {
    if (status_ == 0) writeHeader(200);
    ++writes;
    if (failWrites) co_return make_error_code(boost::system::errc::broken_pipe);
    body += bytes;
    co_return error_code{};
  }
  asio::awaitable<error_code> sendFile(int, std::int64_t, std::int64_t) override {
    co_return make_error_code(boost::system::errc::operation_not_supported);
  }

  int status() const { return status_; }
  // The fields as they stood when the status was written (what goes out).
  const http::Headers& sentHeaders() const { return sentHeaders_; }

  std::string body;
  int writes = 0;
  bool failWrites = false;

 private:
  http::Headers headers_;
  http::Headers sentHeaders_;
  int status_ = 0;
};

// A request with the given header fields and an empty body.
class FieldsOnlyRequest {
 public:
  explicit FieldsOnlyRequest(http::Headers fields = {}) : fields_(std::move(fields)), request_(fields_, body_) {}
  FieldsOnlyRequest(const FieldsOnlyRequest&) = delete;
  FieldsOnlyRequest& operator=(const FieldsOnlyRequest&) = delete;
  const http::Request& get() const { return request_; }

 private:
  struct NoBody : http::BodyReader {
    asio::awaitable<http::ReadResult> read(std::span<char>) override { co_return http::ReadResult{0, asio::error::eof}; }
  };
  http::Headers fields_;
  NoBody body_;
  http::Request request_;
};

// Runs the awaitable on a private io_context until it finishes; rethrows.
template <class Awaitable>
void runToEnd(Awaitable task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mossgate::testing
