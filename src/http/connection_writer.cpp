#include "http/connection_writer.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "http/connection_send.h"
#include "http/submission_ring.h"
#include "base/ascii.h"
#include "base/content_sniff.h"
#include "base/decimal.h"
#include "base/http_date.h"
#include "base/status_text.h"

namespace mossgate::http {
namespace {

constexpr std::size_t kSniffBytes = 512;

bool validFieldName(std::string_view name) { return base::isToken(name, base::TokenSet::Http); }

// A declared Content-Length: plain decimal digits that fit.
std::optional<std::int64_t> parseLength(std::string_view v) { return base::parseDecimal(v, base::kUnsigned); }

// The current second's Date text, formatted once per second and thread.
const std::string& dateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    text = base::formatHttpDate(now);
    second = now;
  }
  return text;
}

// The spare reply buffers of this thread's loop; a few are kept, as many as
// the replies a loop usually has under way at once.
constexpr std::size_t kSpareReplyBuffers = 64;
thread_local std::vector<std::unique_ptr<ReplyBuffers>> spareReplyBuffers;

}  // namespace

ReplyBuffers::Lease::Lease() {
  if (spareReplyBuffers.empty()) {
    buffers_ = std::make_unique<ReplyBuffers>();
  } else {
    buffers_ = std::move(spareReplyBuffers.back());
    spareReplyBuffers.pop_back();
  }
}

ReplyBuffers::Lease::~Lease() {
  // A head that grew large (a long reply head, a small file sent with it)
  // is not kept at that size.
  if (buffers_->head.capacity() > 64 * 1024) std::string().swap(buffers_->head);
  if (spareReplyBuffers.size() < kSpareReplyBuffers) spareReplyBuffers.push_back(std::move(buffers_));
}

void ReplyBuffers::freeSpares() noexcept { std::vector<std::unique_ptr<ReplyBuffers>>().swap(spareReplyBuffers); }

Headers& ConnectionWriter::header() {
  if (state_ == ReplyState::Open) return headers_;
  // Edits after the head was fixed are not sent; reads still see the fields.
  if (late_.all().empty()) {
    late_ = fixed_;
    if (worded_) late_.setLines(buffers_.worded);
  }
  return late_;
}

void ConnectionWriter::writeHeader(int status) {
  if (state_ != ReplyState::Open) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  std::swap(fixed_, headers_);
  fixed_.erase("Transfer-Encoding");  // the writer frames the body itself; nothing is chunked
  framing_ = {Framing::Buffered, 0};
  if (!base::bodyAllowedForStatus(status)) {
    fixed_.erase("Content-Length");
  } else if (fixed_.has("Content-Length")) {
    if (const auto n = parseLength(fixed_.get("Content-Length"))) framing_ = {Framing::Declared, *n};
    else fixed_.erase("Content-Length");  // unusable: the body is measured instead
  }
  state_ = ReplyState::HeadFixed;
}

void ConnectionWriter::writeWordedHeader(int status, std::string_view lines, std::int64_t length) {
  if (state_ != ReplyState::Open) return;
  // Fields set before, or a status without a body, take the general way.
  if (!headers_.all().empty() || status < 200 || status > 599 || !base::bodyAllowedForStatus(status) || length < 0) {
    ResponseWriter::writeWordedHeader(status, lines, length);
    return;
  }
  writeHeader(status);
  framing_ = {Framing::Declared, length};
  buffers_.worded.assign(lines);
  worded_ = true;
}

error_code ConnectionWriter::fail(error_code ec) {
  failed_ = ec;
  state_ = ReplyState::Failed;
  return ec;
}

void ConnectionWriter::decide(BodyLeft left, bool handlerDone) {
  // A declared body that the handler left short when it returned.
  const bool shortBody = handlerDone && !head_ && framing_.kind == Framing::Declared && accepted_ < framing_.length;
  keep_ = keepsConnection(request_, left, hasToken(fixed_.get("Connection"), "close"), shortBody);
}

bool ConnectionWriter::settleNow(bool handlerDone) {
  const std::optional<BodyLeft> left = body_.settleNow();
  if (!left || body_.refuseInsteadOfReply()) return false;
  decide(*left, handlerDone);
  return true;
}

asio::awaitable<error_code> ConnectionWriter::settle(bool handlerDone) {
  const BodyLeft left = co_await body_.settle();
  if (body_.refuseInsteadOfReply()) {
    // The handler's reply answered a request that turned out malformed.
    refused_ = true;
    const std::string refusal = refusalReply(400);
    const std::string_view none;
    co_await sendAll(x_.stream, refusal, none, x_.writeDeadline);
    co_return fail(asio::error::invalid_argument);
  }
  decide(left, handlerDone);
  co_return error_code{};
}

std::string& ConnectionWriter::headText(std::string_view sample) {
  std::string& out = headText_;
  out.clear();
  out += "HTTP/1.1 ";
  const char digits[3] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                          static_cast<char>('0' + status_ % 10)};
  out.append(digits, 3);
  out += ' ';
  const std::string_view reason = base::statusText(status_);
  if (reason.empty()) {
    out += "status code ";
    out.append(digits, 3);
  } else {
    out += reason;
  }
  out += "\r\n";
  bool hasType = false, hasDate = false, hasConnection = false;
  for (const auto& [name, value] : fixed_.all()) {
    // The fields the writer adds itself unless the handler set them.
    hasType = hasType || base::equalsIgnoreCase(name, "Content-Type");
    hasDate = hasDate || base::equalsIgnoreCase(name, "Date");
    const bool connection = base::equalsIgnoreCase(name, "Connection");
    hasConnection = hasConnection || connection;
    if (!validFieldName(name)) continue;
    if (!keep_ && hasToken(name, "connection")) continue;
    appendHeadLine(out, name, value);
  }
  if (worded_) {
    out += buffers_.worded;
    hasType = true;
  }
  const bool bodyAllowed = base::bodyAllowedForStatus(status_);
  if (bodyAllowed && !hasType && !sample.empty()) appendHeadLine(out, "Content-Type", base::sniffContentType(sample));
  if (bodyAllowed && framing_.kind == Framing::Buffered) {
    char length[24];
    const auto [end, ec] = std::to_chars(length, length + sizeof length, buffered_.size());
    appendHeadLine(out, "Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
  }
  if (!hasDate) {
    // The writer's own text: nothing in it to clean.
    out += "Date: ";
    out += dateNow();
    out += "\r\n";
  }
  if (!keep_ && request_.version >= 11) appendHeadLine(out, "Connection", "close");
  if (keep_ && request_.version == 10 && !hasConnection) appendHeadLine(out, "Connection", "keep-alive");
  out += "\r\n";
  return out;
}

asio::awaitable<error_code> ConnectionWriter::sendHead(std::string_view body, std::string_view sample) {
  if (!settleNow(false)) {
    if (const error_code ec = co_await settle(false)) co_return ec;
  }
  state_ = ReplyState::HeadSent;
  const std::string& head = headText(sample);
  const std::string_view sent = head_ ? std::string_view{} : body;
  SendNow now = sendNow(x_.stream, head, sent);
  const Unsent rest = unsentAfter(now.sent, head, sent);
  if (!now.ec && !rest.empty()) now.ec = co_await sendAll(x_.stream, rest.first, rest.second, x_.writeDeadline);
  co_return now.ec ? fail(now.ec) : now.ec;
}

std::string_view ConnectionWriter::sampleOf(int fd, std::int64_t offset, std::int64_t length) {
  if (worded_ || fixed_.has("Content-Type") || length <= 0) return {};
  sample_.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, kSniffBytes)));
  const ssize_t n = ::pread(fd, sample_.data(), sample_.size(), offset);
  sample_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return sample_;
}

asio::awaitable<error_code> ConnectionWriter::write(std::string_view bytes) {
  if (state_ == ReplyState::Open) writeHeader(200);
  if (state_ == ReplyState::Failed) co_return failed_;
  if (!base::bodyAllowedForStatus(status_)) co_return asio::error::operation_not_supported;
  if (bytes.empty()) co_return error_code{};
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (framing_.kind == Framing::Buffered) {
    buffered_ += bytes;
    accepted_ += size;
    co_return error_code{};
  }
  if (accepted_ + size > framing_.length) co_return asio::error::message_size;  // more than was declared
  accepted_ += size;
  if (state_ == ReplyState::HeadFixed) co_return co_await sendHead(bytes, bytes);
  if (head_) co_return error_code{};
  const std::string_view none;
  const error_code ec = co_await sendAll(x_.stream, bytes, none, x_.writeDeadline);
  co_return ec ? fail(ec) : ec;
}

error_code ConnectionWriter::sendFileNow(int fd, std::int64_t& offset, std::int64_t& length) {
  // Past the deadline sendFileRange closes the socket and fails the send.
  if (Clock::now() >= x_.writeDeadline.whole) return {};
  const SendNow now = http::sendFileNow(x_.stream, fd, offset, length);
  if (now.ec && now.ec != asio::error::operation_not_supported) return fail(now.ec);
  offset += static_cast<std::int64_t>(now.sent);
  length -= static_cast<std::int64_t>(now.sent);
  return {};
}

error_code ConnectionWriter::refuseFile(std::int64_t offset, std::int64_t length) const {
  if (state_ == ReplyState::Failed) return failed_;
  if (!base::bodyAllowedForStatus(status_)) return asio::error::operation_not_supported;
  if (framing_.kind != Framing::Declared || offset < 0 || length < 0) return asio::error::invalid_argument;
  if (accepted_ + length > framing_.length) return asio::error::message_size;
  return {};
}

// Not a coroutine: a refusal, and the usual small reply (its head fixed, the
// request's body settled without a read), hand back the awaitable that ends
// them, with no frame of this call's own.
asio::awaitable<error_code> ConnectionWriter::sendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (state_ == ReplyState::Open) writeHeader(200);
  if (const error_code refused = refuseFile(offset, length)) return failedWith(refused);
  accepted_ += length;
  if (state_ == ReplyState::HeadFixed && !head_ && length > 0 && inlineFileBody(length) && settleNow(false)) {
    state_ = ReplyState::HeadSent;
    std::string& head = headText(sampleOf(fd, offset, length));
    return sendSmallFile(fd, offset, static_cast<std::size_t>(length), head);
  }
  return sendFileBody(fd, offset, length);
}

asio::awaitable<error_code> ConnectionWriter::failedWith(error_code ec) { co_return ec; }

asio::awaitable<error_code> ConnectionWriter::sendFileBody(int fd, std::int64_t offset, std::int64_t length) {
  if (state_ == ReplyState::HeadSent) {
    if (head_ || length == 0) co_return error_code{};
    if (const error_code ec = sendFileNow(fd, offset, length)) co_return ec;
    if (length == 0) co_return error_code{};
    const error_code ec = co_await sendFileRange(x_.stream, fd, offset, length, x_.writeDeadline);
    co_return ec ? fail(ec) : ec;
  }
  // HeadFixed: the head goes out now, with the body or ahead of it.
  const std::string_view sample = sampleOf(fd, offset, length);
  if (head_ || length == 0) {
    const std::string_view none;
    co_return co_await sendHead(none, sample);
  }
  if (!settleNow(false)) {
    if (const error_code ec = co_await settle(false)) co_return ec;
  }
  state_ = ReplyState::HeadSent;
  std::string& head = headText(sample);
  if (!inlineFileBody(length)) {
    // Held back (MSG_MORE) so that it leaves in one segment with the body's start.
    SendNow now = sendNow(x_.stream, head, {}, MSG_MORE);
    if (!now.ec && now.sent < head.size()) {
      const std::string_view rest = std::string_view(head).substr(now.sent);
      const std::string_view none;
      now.ec = co_await sendAll(x_.stream, rest, none, x_.writeDeadline, MSG_MORE);
    }
    if (now.ec) co_return fail(now.ec);
    // Most of a range leaves at once; only what the socket did not take waits.
    if (const error_code ec = sendFileNow(fd, offset, length)) co_return ec;
    if (length == 0) co_return error_code{};
    const error_code ec = co_await sendFileRange(x_.stream, fd, offset, length, x_.writeDeadline);
    co_return ec ? fail(ec) : ec;
  }
  co_return co_await sendSmallFile(fd, offset, static_cast<std::size_t>(length), head);
}

namespace {

// What a send on the ring came to, as sendNow words it: a socket that was
// full has taken nothing.
SendNow sentOnRing(int sent) {
  SendNow now;
  if (sent >= 0) now.sent = static_cast<std::size_t>(sent);
  else if (sent != -EAGAIN) now.ec = error_code(-sent, boost::system::system_category());
  return now;
}

}  // namespace

asio::awaitable<error_code> ConnectionWriter::sendSmallFile(int fd, std::int64_t offset, std::size_t size,
                                                            std::string_view head) {
  // A file kept mapped is sent from its mapping, which is the file's pages
  // themselves: no read, no copy of our own. Any other body is read into the
  // reply's buffer and leaves with the head. What the file had goes out
  // even when it ended early, then the reply fails.
  SubmissionRing* ring = x_.stream.ring();
  std::string_view body = mappedBytes(fd, offset, static_cast<std::int64_t>(size));
  SendNow now;
  if (!body.empty()) {
    if (ring) {
      x_.stream.sending();
      const ReadAndSent done =
          co_await ring->asyncSend(x_.stream.native_handle(), head, body, x_.stream.socket().get_executor(), asio::deferred);
      now = sentOnRing(done.sent);
    } else {
      now = sendNow(x_.stream, head, body);
    }
    // EFAULT: the file has shrunk below its mapping since the request's
    // stat. What it has now is read, and sent after what went.
    if (now.ec == boost::system::errc::bad_address) {
      now.ec = {};
      body = {};
    }
  }
  error_code readError;
  if (body.empty()) {
    if (buffers_.fileBodyCapacity < size) {
      buffers_.fileBody = std::make_unique_for_overwrite<char[]>(size);
      buffers_.fileBodyCapacity = size;
    }
    const std::span<char> into(buffers_.fileBody.get(), size);
    std::size_t got = 0;
    if (ring && now.sent == 0) {
      // Read and sent with the loop's other replies of this turn. A file not
      // read into memory yet, or one that fell short, is read again below.
      x_.stream.sending();
      const ReadAndSent done = co_await ring->asyncReadAndSend(fd, offset, into, x_.stream.native_handle(), head,
                                                               x_.stream.socket().get_executor(), asio::deferred);
      if (done.read == static_cast<int>(size)) {
        got = size;
        now = sentOnRing(done.sent);
      }
    }
    if (got == 0) {
      readError = readFileBody(fd, offset, static_cast<std::int64_t>(size), into.data(), got);
      if (now.sent == 0) now = sendNow(x_.stream, head, {into.data(), got});
    }
    body = {into.data(), got};
  }
  const Unsent rest = unsentAfter(now.sent, head, body);
  if (!now.ec && !rest.empty()) now.ec = co_await sendAll(x_.stream, rest.first, rest.second, x_.writeDeadline);
  if (now.ec) co_return fail(now.ec);
  if (readError) co_return fail(readError);
  co_return error_code{};
}

AfterReply ConnectionWriter::ending() {
  if (state_ == ReplyState::Failed) return refused_ ? AfterReply::Close : AfterReply::Drop;
  // A declared body shorter than promised leaves the client waiting: close.
  if (framing_.kind == Framing::Declared && !head_ && accepted_ < framing_.length) {
    state_ = ReplyState::Failed;
    return AfterReply::Close;
  }
  state_ = ReplyState::Done;
  return keep_ ? AfterReply::Keep : AfterReply::Close;
}

std::optional<AfterReply> ConnectionWriter::finishNow() {
  if (state_ == ReplyState::Open) writeHeader(200);
  if (state_ == ReplyState::HeadFixed) {
    if (!settleNow(true)) return std::nullopt;
    state_ = ReplyState::HeadSent;
    const bool withBody = framing_.kind == Framing::Buffered && base::bodyAllowedForStatus(status_);
    const std::string_view head = headText(withBody ? std::string_view(buffered_) : std::string_view{});
    const std::string_view body = withBody && !head_ ? std::string_view(buffered_) : std::string_view{};
    const SendNow now = sendNow(x_.stream, head, body);
    if (now.ec) return AfterReply::Drop;
    if (const Unsent rest = unsentAfter(now.sent, head, body); !rest.empty()) {
      unsentHead_ = rest.first;
      unsentBody_ = rest.second;
      return std::nullopt;
    }
  }
  return ending();
}

asio::awaitable<AfterReply> ConnectionWriter::finish() {
  if (state_ == ReplyState::HeadFixed) {
    // The body needed a read before the head could say whether the
    // connection stays.
    if (co_await settle(true)) co_return refused_ ? AfterReply::Close : AfterReply::Drop;
    state_ = ReplyState::HeadSent;
    const bool withBody = framing_.kind == Framing::Buffered && base::bodyAllowedForStatus(status_);
    const std::string& head = headText(withBody ? std::string_view(buffered_) : std::string_view{});
    unsentHead_ = head;
    unsentBody_ = withBody && !head_ ? std::string_view(buffered_) : std::string_view{};
  }
  if (!unsentHead_.empty() || !unsentBody_.empty()) {
    const std::string_view head = unsentHead_, body = unsentBody_;
    unsentHead_ = unsentBody_ = {};
    if (co_await sendAll(x_.stream, head, body, x_.writeDeadline)) co_return AfterReply::Drop;
  }
  co_return ending();
}

}  // namespace mossgate::http
