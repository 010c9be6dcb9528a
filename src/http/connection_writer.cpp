#include "http/connection_writer.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "http/connection_send.h"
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

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // A value never carries a line break or NUL onto the wire.
  for (const char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  out += "\r\n";
}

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

Headers& ConnectionWriter::header() {
  if (state_ == ReplyState::Open) return headers_;
  // Edits after the head was fixed are not sent; reads still see the fields.
  if (late_.all().empty()) late_ = fixed_;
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

error_code ConnectionWriter::fail(error_code ec) {
  failed_ = ec;
  state_ = ReplyState::Failed;
  return ec;
}

asio::awaitable<error_code> ConnectionWriter::settle(bool handlerDone) {
  const BodyLeft left = co_await body_.settle();
  if (body_.refuseInsteadOfReply()) {
    // The handler's reply answered a request that turned out malformed.
    refused_ = true;
    co_await sendAll(x_.stream, refusalReply(400), {}, x_.writeDeadline);
    co_return fail(asio::error::invalid_argument);
  }
  // A declared body that the handler left short when it returned.
  const bool shortBody = handlerDone && !head_ && framing_.kind == Framing::Declared && accepted_ < framing_.length;
  keep_ = keepsConnection(request_, left, hasToken(fixed_.get("Connection"), "close"), shortBody);
  co_return error_code{};
}

std::string& ConnectionWriter::headText(std::string_view sample) {
  std::string& out = headText_;
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  const std::string_view reason = base::statusText(status_);
  out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
  out += "\r\n";
  for (const auto& [name, value] : fixed_.all()) {
    if (!validFieldName(name)) continue;
    if (!keep_ && hasToken(name, "connection")) continue;
    appendField(out, name, value);
  }
  const bool bodyAllowed = base::bodyAllowedForStatus(status_);
  if (bodyAllowed && !fixed_.has("Content-Type") && !sample.empty())
    appendField(out, "Content-Type", base::sniffContentType(sample));
  if (bodyAllowed && framing_.kind == Framing::Buffered) appendField(out, "Content-Length", std::to_string(buffered_.size()));
  if (!fixed_.has("Date")) appendField(out, "Date", dateNow());
  if (!keep_ && request_.version >= 11) appendField(out, "Connection", "close");
  if (keep_ && request_.version == 10 && !fixed_.has("Connection")) appendField(out, "Connection", "keep-alive");
  out += "\r\n";
  return out;
}

asio::awaitable<error_code> ConnectionWriter::sendHead(std::string_view body, std::string_view sample) {
  if (const error_code ec = co_await settle(false)) co_return ec;
  state_ = ReplyState::HeadSent;
  const std::string& head = headText(sample);
  const error_code ec = co_await sendAll(x_.stream, head, head_ ? std::string_view{} : body, x_.writeDeadline);
  co_return ec ? fail(ec) : ec;
}

asio::awaitable<error_code> ConnectionWriter::sendHeadWithFile(int fd, std::int64_t offset, std::int64_t length) {
  std::string sample;
  if (!fixed_.has("Content-Type") && length > 0) {
    sample.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, kSniffBytes)));
    const ssize_t n = ::pread(fd, sample.data(), sample.size(), offset);
    sample.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (head_ || length == 0) co_return co_await sendHead({}, sample);
  if (const error_code ec = co_await settle(false)) co_return ec;
  state_ = ReplyState::HeadSent;
  std::string& head = headText(sample);
  const error_code ec = co_await http::sendHeadWithFile(x_.stream, head, fd, offset, length, x_.writeDeadline);
  co_return ec ? fail(ec) : ec;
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
  const error_code ec = co_await sendAll(x_.stream, bytes, {}, x_.writeDeadline);
  co_return ec ? fail(ec) : ec;
}

asio::awaitable<error_code> ConnectionWriter::sendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (state_ == ReplyState::Open) writeHeader(200);
  if (state_ == ReplyState::Failed) co_return failed_;
  if (!base::bodyAllowedForStatus(status_)) co_return asio::error::operation_not_supported;
  if (framing_.kind != Framing::Declared || offset < 0 || length < 0) co_return asio::error::invalid_argument;
  if (accepted_ + length > framing_.length) co_return asio::error::message_size;
  accepted_ += length;
  if (state_ == ReplyState::HeadFixed) co_return co_await sendHeadWithFile(fd, offset, length);
  if (head_ || length == 0) co_return error_code{};
  const error_code ec = co_await sendFileRange(x_.stream, fd, offset, length, x_.writeDeadline);
  co_return ec ? fail(ec) : ec;
}

asio::awaitable<AfterReply> ConnectionWriter::finish() {
  if (state_ == ReplyState::Open) writeHeader(200);
  if (state_ == ReplyState::HeadFixed) {
    if (co_await settle(true)) co_return refused_ ? AfterReply::Close : AfterReply::Drop;
    state_ = ReplyState::HeadSent;
    const bool withBody = framing_.kind == Framing::Buffered && base::bodyAllowedForStatus(status_);
    const std::string& head = headText(withBody ? std::string_view(buffered_) : std::string_view{});
    if (co_await sendAll(x_.stream, head, withBody && !head_ ? std::string_view(buffered_) : std::string_view{},
                         x_.writeDeadline))
      co_return AfterReply::Drop;
  }
  if (state_ == ReplyState::Failed) co_return refused_ ? AfterReply::Close : AfterReply::Drop;
  // A declared body shorter than promised leaves the client waiting: close.
  if (framing_.kind == Framing::Declared && !head_ && accepted_ < framing_.length) {
    state_ = ReplyState::Failed;
    co_return AfterReply::Close;
  }
  state_ = ReplyState::Done;
  co_return keep_ ? AfterReply::Keep : AfterReply::Close;
}

}  // namespace mossgate::http
