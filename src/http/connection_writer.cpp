#include "http/connection_writer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "base/content_sniff.h"
#include "base/http_date.h"
#include "base/status_text.h"

namespace mossgate::http {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::int64_t kSendfileChunk = 4 << 20;  // keeps one connection from holding a thread long

constexpr std::int64_t kInlineBody = 16 * 1024;  // file bodies up to this size go out with their head

// Reads up to n bytes at offset, fewer only at the end of the file; -1 and
// errno on failure.
ssize_t readAt(int fd, char* out, std::size_t n, std::int64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the comma-separated list holds token, compared without case.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() && std::ranges::equal(item, token, {}, lower, lower)) return true;
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view name) { return !name.empty() && std::ranges::all_of(name, isTokenChar); }

// A declared Content-Length: plain decimal digits that fit.
std::optional<std::int64_t> parseLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // A value never carries a line break or NUL onto the wire.
  for (const char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  out += "\r\n";
}

}  // namespace

void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_ = headers_;
  sent_.erase("Transfer-Encoding");  // the writer frames the body itself; nothing is chunked
  if (!base::bodyAllowedForStatus(status)) {
    sent_.erase("Content-Length");
  } else if (sent_.has("Content-Length")) {
    if (const auto n = parseLength(sent_.get("Content-Length"))) {
      streamed_ = true;
      declared_ = *n;
    } else {
      sent_.erase("Content-Length");  // unusable: the body is measured instead
    }
  }
  if (hasToken(sent_.get("Connection"), "close")) x_.closeAfter = true;
}

std::string ConnectionWriter::headBlock(std::string_view firstBody) {
  x_.replyStarted = true;
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  const std::string_view reason = base::statusText(status_);
  out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
  out += "\r\n";
  const bool keep = x_.keepAlive && !x_.closeAfter;
  for (const auto& [name, value] : sent_.all()) {
    if (!validFieldName(name)) continue;
    if (!keep && hasToken(name, "connection")) continue;
    appendField(out, name, value);
  }
  const bool bodyAllowed = base::bodyAllowedForStatus(status_);
  if (bodyAllowed && !sent_.has("Content-Type") && !firstBody.empty())
    appendField(out, "Content-Type", base::sniffContentType(firstBody));
  if (bodyAllowed && !streamed_) appendField(out, "Content-Length", std::to_string(buffered_.size()));
  if (!sent_.has("Date")) appendField(out, "Date", base::formatHttpDate(std::time(nullptr)));
  if (!keep && x_.version >= 11) appendField(out, "Connection", "close");
  if (keep && x_.version == 10 && !sent_.has("Connection")) appendField(out, "Connection", "keep-alive");
  out += "\r\n";
  return out;
}

asio::awaitable<error_code> ConnectionWriter::sendBuffers(std::string_view a, std::string_view b) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
  x_.stream.expires_at(x_.writeDeadline);
  auto [ec, n] = co_await asio::async_write(x_.stream, bufs, kNoThrow);
  co_return ec ? fail(ec) : ec;
}

asio::awaitable<error_code> ConnectionWriter::sendHead(std::string_view firstBody) {
  headSent_ = true;
  const std::string head = headBlock(firstBody);
  co_return co_await sendBuffers(head, {});
}

error_code ConnectionWriter::fail(error_code ec) {
  failed_ = ec;
  x_.closeAfter = true;
  return ec;
}

error_code ConnectionWriter::makeNonBlocking() {
  auto& socket = x_.stream.socket();
  error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);  // once per connection
  return ec;
}

asio::awaitable<error_code> ConnectionWriter::sendNow(std::string_view bytes, int flags) {
  if (const error_code ec = makeNonBlocking()) co_return fail(ec);
  ssize_t n;
  do {
    n = ::send(x_.stream.socket().native_handle(), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    co_return fail(error_code(errno, boost::system::system_category()));
  const auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  if (sent == bytes.size()) co_return error_code{};
  co_return co_await sendBuffers(bytes.substr(sent), {});
}

asio::awaitable<error_code> ConnectionWriter::sendHeadWithBody(std::string head, int fd, std::int64_t offset,
                                                               std::int64_t length) {
  const std::size_t headSize = head.size();
  head.resize(headSize + static_cast<std::size_t>(length));
  const ssize_t got = readAt(fd, head.data() + headSize, static_cast<std::size_t>(length), offset);
  const int readError = got < 0 ? errno : 0;
  head.resize(headSize + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (const error_code ec = co_await sendNow(head, 0)) co_return ec;
  written_ += std::max<ssize_t>(got, 0);
  if (readError != 0) co_return fail(error_code(readError, boost::system::system_category()));
  if (got < length) co_return fail(asio::error::eof);  // the file ended before the promised length
  co_return error_code{};
}

asio::awaitable<error_code> ConnectionWriter::write(std::string_view bytes) {
  if (status_ == 0) writeHeader(200);
  if (failed_) co_return failed_;
  if (!base::bodyAllowedForStatus(status_)) co_return asio::error::operation_not_supported;
  if (bytes.empty()) co_return error_code{};
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (!streamed_) {
    buffered_ += bytes;
    written_ += size;
    co_return error_code{};
  }
  if (written_ + size > declared_) co_return asio::error::message_size;  // more than was declared
  written_ += size;
  if (x_.head) {
    if (!headSent_) co_return co_await sendHead(bytes);
    co_return error_code{};
  }
  if (!headSent_) {
    headSent_ = true;
    const std::string head = headBlock(bytes);
    co_return co_await sendBuffers(head, bytes);
  }
  co_return co_await sendBuffers(bytes, {});
}

asio::awaitable<error_code> ConnectionWriter::waitWritable() {
  asio::steady_timer timer(x_.stream.get_executor(), x_.writeDeadline);
  auto& socket = x_.stream.socket();
  constexpr auto kRace = asio::as_tuple(asio::use_awaitable);  // "||" races awaitables, not deferred operations
  auto result = co_await (socket.async_wait(asio::socket_base::wait_write, kRace) || timer.async_wait(kRace));
  if (result.index() == 1) {
    error_code ignored;
    socket.close(ignored);
    co_return beast::error::timeout;
  }
  co_return std::get<0>(std::get<0>(result));
}

asio::awaitable<error_code> ConnectionWriter::copyFile(int fd, std::int64_t offset, std::int64_t length) {
  constexpr std::size_t kChunk = 64 * 1024;
  const auto chunk = std::make_unique<char[]>(kChunk);
  while (length > 0) {
    const ssize_t n = ::pread(fd, chunk.get(), static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return error_code(errno, boost::system::system_category());
    if (n == 0) co_return asio::error::eof;  // the file ended before the promised length
    const error_code ec = co_await sendBuffers({chunk.get(), static_cast<std::size_t>(n)}, {});
    if (ec) co_return ec;
    offset += n;
    length -= n;
    written_ += n;
  }
  co_return error_code{};
}

asio::awaitable<error_code> ConnectionWriter::sendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (status_ == 0) writeHeader(200);
  if (failed_) co_return failed_;
  if (!base::bodyAllowedForStatus(status_)) co_return asio::error::operation_not_supported;
  if (!streamed_ || offset < 0 || length < 0) co_return asio::error::invalid_argument;
  if (written_ + length > declared_) co_return asio::error::message_size;
  if (!headSent_) {
    std::string first;
    if (!sent_.has("Content-Type") && length > 0) {
      first.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, 512)));
      const ssize_t n = ::pread(fd, first.data(), first.size(), offset);
      first.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (x_.head || length == 0) {
      if (const error_code ec = co_await sendHead(first)) co_return ec;
    } else {
      headSent_ = true;
      if (length <= kInlineBody) co_return co_await sendHeadWithBody(headBlock(first), fd, offset, length);
      // Held back (MSG_MORE) so that the head leaves in one segment with the
      // start of the body, whose send goes without the flag and pushes both.
      if (const error_code ec = co_await sendNow(headBlock(first), MSG_MORE)) co_return ec;
    }
  }
  if (x_.head) {
    written_ += length;
    co_return error_code{};
  }
  auto& socket = x_.stream.socket();
  error_code ec = makeNonBlocking();
  if (ec) co_return ec;
  off_t off = static_cast<off_t>(offset);
  std::int64_t remaining = length;
  while (remaining > 0) {
    if (Clock::now() >= x_.writeDeadline) {
      socket.close(ec);
      ec = beast::error::timeout;
      break;
    }
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &off,
                                 static_cast<std::size_t>(std::min(remaining, kSendfileChunk)));
    if (n > 0) {
      remaining -= n;
      written_ += n;
      continue;
    }
    if (n == 0) {
      ec = asio::error::eof;  // the file ended before the promised length
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ec = co_await waitWritable();
      if (ec) break;
      continue;
    }
    if ((err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) && remaining == length) {
      // This kind of file cannot be sent by sendfile: copy it instead.
      ec = co_await copyFile(fd, offset, length);
      break;
    }
    ec = error_code(err, boost::system::system_category());
    break;
  }
  co_return ec ? fail(ec) : ec;
}

asio::awaitable<error_code> ConnectionWriter::finish() {
  if (failed_) {
    x_.closeAfter = true;
    co_return failed_;
  }
  if (status_ == 0) writeHeader(200);
  const bool headWasOut = headSent_;
  // The rest of the body is settled before the head goes out, so that the head
  // can say when the connection will close.
  if (!headWasOut && x_.keepAlive && !x_.closeAfter && !co_await body_.discardRest()) x_.closeAfter = true;
  if (!headWasOut) {
    if (streamed_ && !x_.head && written_ < declared_) x_.closeAfter = true;
    headSent_ = true;
    const std::string head = headBlock(streamed_ ? std::string_view{} : std::string_view(buffered_));
    const error_code ec = co_await sendBuffers(head, streamed_ || x_.head ? std::string_view{} : buffered_);
    if (ec) co_return ec;
  }
  // A streamed body shorter than declared leaves the client waiting: close.
  if (streamed_ && !x_.head && written_ < declared_) x_.closeAfter = true;
  if (headWasOut && x_.keepAlive && !x_.closeAfter && !co_await body_.discardRest()) x_.closeAfter = true;
  co_return error_code{};
}

}  // namespace mossgate::http
