#include "http/stream_body.h"

#include <memory>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace mossgate::http {
namespace {

constexpr std::size_t kBodyReadSize = 64 * 1024;

}  // namespace

asio::awaitable<ReadResult> StreamBody::read(std::span<char> buf) {
  if (failed_) co_return ReadResult{0, failed_};
  if (x_.parser.is_done()) co_return ReadResult{0, asio::error::eof};
  if (buf.empty()) co_return ReadResult{};
  if (x_.expectContinue && !x_.continueSent && !x_.replyStarted) {
    x_.continueSent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    x_.stream.expires_at(x_.writeDeadline);
    auto [ec, n] = co_await asio::async_write(x_.stream, asio::buffer(kContinue), kNoThrow);
    if (ec) {
      failed_ = ec;
      co_return ReadResult{0, ec};
    }
  }
  // The connection's buffer is kept small between requests; a body is read
  // in large pieces, not in the few hundred bytes an idle buffer holds.
  if (x_.buffer.capacity() < kBodyReadSize) x_.buffer.reserve(kBodyReadSize);
  for (;;) {
    auto& body = x_.parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    x_.stream.expires_at(x_.readDeadline);
    auto [ec, n] = co_await beast::http::async_read_some(x_.stream, x_.buffer, x_.parser, kNoThrow);
    const std::size_t got = buf.size() - x_.parser.get().body().size;
    x_.parser.get().body().data = nullptr;
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) {
      // The end of the stream inside a body is a cut-off body, not its end.
      failed_ = ec == beast::http::error::end_of_stream ? error_code(beast::http::error::partial_message) : ec;
      if (got > 0) co_return ReadResult{got, {}};
      co_return ReadResult{0, failed_};
    }
    if (got > 0) co_return ReadResult{got, {}};
    if (x_.parser.is_done()) co_return ReadResult{0, asio::error::eof};
    // Only framing (a chunk header) was read; go on.
  }
}

asio::awaitable<bool> StreamBody::discardRest() {
  if (x_.parser.is_done()) co_return true;
  if (failed_) co_return false;
  if (x_.expectContinue && !x_.continueSent) co_return false;
  if (const auto rest = x_.parser.content_length_remaining(); rest && *rest > kMaxPostHandlerDrain) co_return false;
  const auto scratch = std::make_unique<char[]>(16 * 1024);
  std::size_t dropped = 0;
  while (dropped <= kMaxPostHandlerDrain) {
    const auto r = co_await read({scratch.get(), 16 * 1024});
    if (r.ec == asio::error::eof) co_return true;
    if (r.ec) co_return false;
    dropped += r.n;
  }
  co_return false;
}

}  // namespace mossgate::http
