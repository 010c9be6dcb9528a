// A ResponseWriter that keeps what a handler writes, for tests that call
// handlers directly, and a way to run a handler's coroutine to its end.
#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
