// Every byte the server sends goes out here: non-blocking send (or
// sendfile), and when the socket is full a wait for room that ends at the
// reply's deadline, or once the client has taken nothing for the stall time.
// Past either the socket is closed and the send fails with
// beast::error::timeout. The socket must be in non-blocking mode.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/asio.h"
#include "http/timed_socket.h"

namespace mossgate::http {

struct SendDeadline {
  std::chrono::steady_clock::time_point whole;  // for the whole reply
  std::chrono::milliseconds stall;              // longest wait with no byte taken
};

// A whole error reply of the connection itself ("400 Bad Request" as body,
// Connection: close); the connection closes after it.
std::string refusalReply(int status);

// What a send made without waiting: the bytes the socket took, and a
// failure other than a full socket.
struct SendNow {
  std::size_t sent = 0;
  error_code ec;
};

// Sends as much of first and then second as the socket takes at once, in one
// system call when it takes them whole; never waits. The common reply (a
// head and a small body) leaves here whole, with no coroutine and no wait.
SendNow sendNow(TimedSocket& socket, std::string_view first, std::string_view second, int flags = 0);

// What is left of first and then second once sent bytes of them have gone:
// what a send after sendNow still has to send.
struct Unsent {
  std::string_view first, second;
  bool empty() const { return first.empty() && second.empty(); }
};
Unsent unsentAfter(std::size_t sent, std::string_view first, std::string_view second);

// Sends as much of length bytes of fd from offset as the socket takes at once
// by sendfile; never waits. ec is asio::error::eof when the file ends before
// length bytes, and operation_not_supported when sendfile refuses this kind
// of file before any byte went (sendFileRange then copies it).
SendNow sendFileNow(TimedSocket& socket, int fd, std::int64_t offset, std::int64_t length);

// Sends first and then second (either may be empty) whole, in one system call
// when the socket takes them. flags are added to every send (MSG_MORE holds a
// head back for the body that follows).
asio::awaitable<error_code> sendAll(TimedSocket& socket, std::string_view first, std::string_view second,
                                    SendDeadline deadline, int flags = 0);

// Sends length bytes of the open file fd from offset by sendfile, or by
// reading and sending where sendfile refuses the file. A file that ends
// before length bytes is a failure (asio::error::eof).
asio::awaitable<error_code> sendFileRange(TimedSocket& socket, int fd, std::int64_t offset,
                                          std::int64_t length, SendDeadline deadline);

// A reply's head followed by length bytes of fd from offset. A small body
// (inlineFileBody) is read into a buffer of the reply and leaves with the
// head in one send (for a few KiB one copy costs less than a second system call and
// sendfile's splice); a larger one goes by sendfile behind the head, which is
// held back (MSG_MORE) so that it leaves in one segment with the body's
// start.
bool inlineFileBody(std::int64_t length);

// Reads length bytes of fd from offset into out, which holds them; got says
// how many came. A file that ends early is asio::error::eof (got holds what
// it had); a failed read is its errno (got is 0).
error_code readFileBody(int fd, std::int64_t offset, std::int64_t length, char* out, std::size_t& got);

}  // namespace mossgate::http
