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

// Sends a reply's head followed by length bytes of fd from offset. A small
// body is read into the head's buffer and leaves with it in one send (for a
// few KiB one copy costs less than a second system call and sendfile's
// splice); a larger one goes by sendFileRange behind the head, which is held
// back (MSG_MORE) so that it leaves in one segment with the body's start.
// head is the reply's own buffer, which the small body is read in behind.
asio::awaitable<error_code> sendHeadWithFile(TimedSocket& socket, std::string& head, int fd,
                                             std::int64_t offset, std::int64_t length, SendDeadline deadline);

}  // namespace mossgate::http
