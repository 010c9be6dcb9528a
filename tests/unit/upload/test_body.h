// Test doubles for the upload folder: a request body held in memory and handed
// out in chunks of a chosen size, a response writer that records the reply,
// and a way to run a coroutine to its end on a private io_context.
#pragma once
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace mossgate::upload::test {

class MemoryBody : public http::BodyReader {
 public:
  MemoryBody(std::string bytes, std::size_t chunk, error_code endWith = asio::error::eof)
      : bytes_(std::move(bytes)), chunk_(std::max<std::size_t>(chunk, 1)), end_(endWith) {}

  asio::awaitable<http::ReadResult> read(std::span<char> buf) override {
    ++reads_;
    if (pos_ == bytes_.size()) co_return http::ReadResult{0, end_};
    const std::size_t n = std::min({chunk_, buf.size(), bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    if (afterRead_) afterRead_(pos_);
    co_return http::ReadResult{n, {}};
  }

  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }
  // Called after each read with the number of bytes handed out so far.
  void onRead(std::function<void(std::size_t)> f) { afterRead_ = std::move(f); }

 private:
  std::string bytes_;
  std::size_t chunk_;
  error_code end_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  std::function<void(std::size_t)> afterRead_;
};

template <class T>
T runAwaitable(asio::awaitable<T> aw) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result = std::move(v);
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runAwaitable(asio::awaitable<void> aw) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

// Records what a handler sends; the body is kept whole.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<error_code> write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_ += bytes;
    co_return error_code{};
  }
  asio::awaitable<error_code> sendFile(int, std::int64_t, std::int64_t) override {
    co_return error_code{asio::error::operation_not_supported};
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const http::Headers& headers() const { return headers_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace mossgate::upload::test
