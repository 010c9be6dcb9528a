#include "http/stream_body.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/beast/http/read.hpp>

#include "http/connection_send.h"

namespace mossgate::http {
namespace {

namespace bhttp = beast::http;

constexpr std::size_t kBodyReadSize = 64 * 1024;

// A failure of the body's own bytes, as opposed to a cut, a time-out or a
// peer that went away: the request is malformed.
bool isFramingFault(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return false;
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
}

}  // namespace

void RequestParser::on_field_impl(bhttp::field, beast::string_view nameText, beast::string_view value,
                                  error_code& ec) {
  const std::size_t line = nameText.size() + value.size() + 4;  // ": " and CR LF
  if (is_header_done()) {
    // A trailer field: the section counts against the header limit.
    trailerBytes_ += line;
    if (trailerBytes_ > maxTrailerBytes_) {
      ec = bhttp::error::header_limit;
      return;
    }
  }
  if (line > kMaxFieldLine) {
    ec = bhttp::error::header_limit;
    return;
  }
  // The texts may lie in the parser's own scratch space (a folded value):
  // copied, both in one piece.
  char* const text = static_cast<char*>(arena_.allocate(nameText.size() + value.size(), 1));
  std::memcpy(text, nameText.data(), nameText.size());
  if (!value.empty()) std::memcpy(text + nameText.size(), value.data(), value.size());
  if (fields_.empty()) fields_.reserve(16);
  const std::string_view name(text, nameText.size());
  fields_.push_back({fieldNameOf(name), name, {text + nameText.size(), value.size()}});
}

asio::awaitable<error_code> StreamBody::sendContinue() {
  x_.continueSent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_return co_await sendAll(x_.stream, kContinue, {}, x_.writeDeadline);
}

asio::awaitable<ReadResult> StreamBody::read(std::span<char> buf) {
  handlerRead_ = true;
  if (heldFrom_ < held_.size()) {
    const std::size_t n = std::min(buf.size(), held_.size() - heldFrom_);
    std::memcpy(buf.data(), held_.data() + heldFrom_, n);
    heldFrom_ += n;
    if (heldFrom_ == held_.size()) {
      held_ = std::string();
      heldFrom_ = 0;
    }
    co_return ReadResult{n, {}};
  }
  co_return co_await readWire(buf);
}

asio::awaitable<ReadResult> StreamBody::readWire(std::span<char> buf) {
  if (failed_) co_return ReadResult{0, failed_};
  if (bodyDone()) co_return ReadResult{0, asio::error::eof};
  if (buf.empty()) co_return ReadResult{};
  if (x_.expectContinue && !x_.continueSent && !x_.replyBegun) {
    if (const error_code ec = co_await sendContinue()) {
      failed_ = ec;
      co_return ReadResult{0, ec};
    }
  }
  // The connection's buffer is kept small between requests; a body is read
  // in large pieces, not in the few hundred bytes an idle buffer holds. Its
  // max_size bounds what a chunk line or a trailer section can hold: past
  // it the read fails (buffer_overflow) instead of growing.
  if (x_.buffer.capacity() < kBodyReadSize) x_.buffer.reserve(std::min(kBodyReadSize, x_.buffer.max_size()));
  for (;;) {
    auto& body = x_.parser->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    error_code ec;
    if (x_.buffer.size() >= x_.buffer.max_size()) {
      ec = bhttp::error::buffer_overflow;  // framing fills the whole allowance and still needs more
    } else {
      // The whole body within the request's time; each piece of it within
      // the progress time of the one before.
      x_.stream.expires_at(std::min(x_.readDeadline, Clock::now() + x_.progressTimeout));
      try {
        std::tie(ec, std::ignore) = co_await bhttp::async_read_some(x_.stream.socket(), x_.buffer, *x_.parser, kNoThrow);
        ec = x_.stream.outcome(ec);
      } catch (const std::exception&) {
        ec = bhttp::error::bad_chunk;  // no parser failure leaves the body reader as an exception
      }
    }
    const std::size_t got = buf.size() - x_.parser->get().body().size;
    x_.parser->get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // The end of the stream inside a body is a cut-off body, not its end.
      failed_ = ec == bhttp::error::end_of_stream ? error_code(bhttp::error::partial_message) : ec;
      malformed_ = isFramingFault(failed_);
      if (got > 0) co_return ReadResult{got, {}};
      co_return ReadResult{0, failed_};
    }
    if (got > 0) co_return ReadResult{got, {}};
    if (bodyDone()) co_return ReadResult{0, asio::error::eof};
    // Only framing (a chunk header) was read; go on.
  }
}

std::optional<BodyLeft> StreamBody::settleNow() {
  x_.replyBegun = true;
  if (bodyDone()) return BodyLeft::Read;
  if (failed_) return malformed_ ? BodyLeft::Malformed : BodyLeft::Broken;
  // Without "100 Continue" the client may never send its body.
  if (x_.expectContinue && !x_.continueSent) return BodyLeft::Unread;
  const std::size_t room = kMaxPostHandlerDrain - std::min(kMaxPostHandlerDrain, held_.size() - heldFrom_);
  if (const auto rest = x_.parser->content_length_remaining(); rest && *rest > room) return BodyLeft::Unread;
  if (room == 0) return BodyLeft::Unread;
  return std::nullopt;
}

asio::awaitable<BodyLeft> StreamBody::settle() {
  for (;;) {
    if (const auto left = settleNow()) co_return *left;
    const std::size_t room = kMaxPostHandlerDrain - std::min(kMaxPostHandlerDrain, held_.size() - heldFrom_);
    if (heldFrom_ > 0) {
      held_.erase(0, heldFrom_);
      heldFrom_ = 0;
    }
    const std::size_t before = held_.size();
    held_.resize(before + std::min<std::size_t>(room, 16 * 1024));
    const ReadResult r = co_await readWire({held_.data() + before, held_.size() - before});
    held_.resize(before + r.n);
  }
}

}  // namespace mossgate::http
