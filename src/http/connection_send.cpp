#include "http/connection_send.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <memory>

#include <boost/beast/core/error.hpp>

#include "base/http_date.h"
#include "base/status_text.h"

namespace mossgate::http {
namespace {

constexpr std::int64_t kSendfileChunk = 4 << 20;  // keeps one connection from holding a thread long

constexpr std::int64_t kInlineBody = 16 * 1024;  // file bodies up to this size go out with their head

using Clock = std::chrono::steady_clock;

error_code systemError(int err) { return {err, boost::system::system_category()}; }

// Bytes sent and not yet acknowledged by the client; -1 when unknown.
int unacknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Whether a send is still making progress. Progress is the client taking
// bytes: a send that moved some, or, while a send waits for room, the socket's
// unacknowledged bytes going down (a slow reader drains a large send buffer
// for a long time before the socket counts as writable again). A waiting send
// looks at them a few times per stall time, so that a stall is seen within a
// thirtieth of it.
class SendProgress {
 public:
  SendProgress(const SendDeadline& d, int fd)
      : d_(d), fd_(fd), look_(std::max<Clock::duration>(d.stall / 30, std::chrono::milliseconds(1))),
        lastMoved_(Clock::now()) {}
  void moved() { moved_ = true; }
  // Called as a wait for room begins.
  void waiting() {
    if (moved_) {
      lastMoved_ = Clock::now();
      moved_ = false;
    }
    queued_ = unacknowledged(fd_);
  }
  // When the wait looks again.
  Clock::time_point nextLook() const { return std::min({d_.whole, lastMoved_ + d_.stall, Clock::now() + look_}); }
  // Whether the wait goes on: the deadline is ahead, and the client has taken
  // bytes within the stall time.
  bool stillMoving() {
    const auto now = Clock::now();
    if (now >= d_.whole) return false;
    const int queued = unacknowledged(fd_);
    if (queued >= 0 && queued_ >= 0 && queued < queued_) lastMoved_ = now;
    queued_ = queued;
    return now < lastMoved_ + d_.stall;
  }

 private:
  SendDeadline d_;
  int fd_;
  Clock::duration look_;
  Clock::time_point lastMoved_;
  int queued_ = -1;
  bool moved_ = false;
};

// Waits until the socket takes more bytes, or fails (closing the socket) once
// the reply's deadline has passed or the client has taken nothing for the
// stall time.
asio::awaitable<error_code> waitWritable(TimedSocket& socket, SendProgress& progress) {
  progress.waiting();
  while (progress.stillMoving()) {
    socket.expires_at(progress.nextLook());
    auto [ec] = co_await socket.socket().async_wait(asio::socket_base::wait_write, kNoThrow);
    if (socket.outcome(ec) != boost::beast::error::timeout) co_return ec;
  }
  socket.close();
  co_return boost::beast::error::timeout;
}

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

// For files sendfile cannot send: read and send in pieces.
asio::awaitable<error_code> copyFile(TimedSocket& socket, int fd, std::int64_t offset, std::int64_t length,
                                     SendDeadline deadline) {
  constexpr std::size_t kChunk = 64 * 1024;
  const auto chunk = std::make_unique<char[]>(kChunk);
  while (length > 0) {
    const ssize_t n = readAt(fd, chunk.get(), static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk)), offset);
    if (n < 0) co_return systemError(errno);
    if (n == 0) co_return asio::error::eof;  // the file ended before the promised length
    if (const error_code ec = co_await sendAll(socket, {chunk.get(), static_cast<std::size_t>(n)}, {}, deadline))
      co_return ec;
    offset += n;
    length -= n;
  }
  co_return error_code{};
}

}  // namespace

std::string refusalReply(int status) {
  const std::string body = std::to_string(status) + " " + std::string(base::statusText(status));
  std::string out = "HTTP/1.1 " + body + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Date: " + base::formatHttpDate(std::time(nullptr)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

Unsent unsentAfter(std::size_t sent, std::string_view first, std::string_view second) {
  const std::size_t fromFirst = std::min(sent, first.size());
  return {first.substr(fromFirst), second.substr(std::min(sent - fromFirst, second.size()))};
}

SendNow sendNow(TimedSocket& socket, std::string_view first, std::string_view second, int flags) {
  SendNow out;
  while (!first.empty() || !second.empty()) {
    iovec parts[2];
    int count = 0;
    if (!first.empty()) parts[count++] = {const_cast<char*>(first.data()), first.size()};
    if (!second.empty()) parts[count++] = {const_cast<char*>(second.data()), second.size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    socket.sending();
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, flags | MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) out.ec = systemError(err);
      return out;
    }
    const auto sent = static_cast<std::size_t>(n);
    out.sent += sent;
    const std::size_t fromFirst = std::min(sent, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(sent - fromFirst);
  }
  return out;
}

SendNow sendFileNow(TimedSocket& socket, int fd, std::int64_t offset, std::int64_t length) {
  SendNow out;
  off_t position = static_cast<off_t>(offset);
  while (static_cast<std::int64_t>(out.sent) < length) {
    const std::int64_t remaining = length - static_cast<std::int64_t>(out.sent);
    socket.sending();
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &position,
                                 static_cast<std::size_t>(std::min(remaining, kSendfileChunk)));
    if (n > 0) {
      out.sent += static_cast<std::size_t>(n);
      // One connection does not hold the loop for a whole large file.
      if (out.sent >= static_cast<std::size_t>(kSendfileChunk)) return out;
      continue;
    }
    if (n == 0) {
      out.ec = asio::error::eof;  // the file ended before the promised length
      return out;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return out;
    const bool refused = err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
    out.ec = refused && out.sent == 0 ? error_code(asio::error::operation_not_supported) : systemError(err);
    return out;
  }
  return out;
}

asio::awaitable<error_code> sendAll(TimedSocket& socket, std::string_view first, std::string_view second,
                                    SendDeadline deadline, int flags) {
  SendProgress progress(deadline, socket.native_handle());
  for (;;) {
    const SendNow now = sendNow(socket, first, second, flags);
    if (now.ec) co_return now.ec;
    if (now.sent > 0) progress.moved();
    const std::size_t fromFirst = std::min(now.sent, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(now.sent - fromFirst);
    if (first.empty() && second.empty()) co_return error_code{};
    if (const error_code ec = co_await waitWritable(socket, progress)) co_return ec;
  }
}

asio::awaitable<error_code> sendFileRange(TimedSocket& socket, int fd, std::int64_t offset,
                                          std::int64_t length, SendDeadline deadline) {
  off_t position = static_cast<off_t>(offset);
  std::int64_t remaining = length;
  SendProgress progress(deadline, socket.native_handle());
  while (remaining > 0) {
    if (Clock::now() >= deadline.whole) {
      socket.close();
      co_return boost::beast::error::timeout;
    }
    socket.sending();
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &position,
                                 static_cast<std::size_t>(std::min(remaining, kSendfileChunk)));
    if (n > 0) {
      remaining -= n;
      progress.moved();
      continue;
    }
    if (n == 0) co_return asio::error::eof;  // the file ended before the promised length
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (const error_code ec = co_await waitWritable(socket, progress)) co_return ec;
      continue;
    }
    if ((err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) && remaining == length)
      co_return co_await copyFile(socket, fd, offset, length, deadline);  // this kind of file cannot be sent by sendfile
    co_return systemError(err);
  }
  co_return error_code{};
}

bool inlineFileBody(std::int64_t length) { return length <= kInlineBody; }

error_code readFileBody(int fd, std::int64_t offset, std::int64_t length, char* out, std::size_t& got) {
  got = 0;
  const ssize_t n = readAt(fd, out, static_cast<std::size_t>(length), offset);
  if (n < 0) return systemError(errno);
  got = static_cast<std::size_t>(n);
  if (n < length) return asio::error::eof;  // the file ended before the promised length
  return {};
}

}  // namespace mossgate::http
