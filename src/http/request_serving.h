// One request whose header block is buffered whole, served: the head read in
// place (or by Beast's parser when it must be), the framing checks the parser
// leaves to us, the handler (or the server's own answer to a "*" target), and
// the end of the reply.
#pragma once
#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection_registry.h"
#include "http/connection_writer.h"
#include "http/handler.h"
#include "http/server.h"
#include "http/timed_socket.h"

namespace mossgate::http {

// What the server's connections share: its settings, the handler of every
// request, and the registry of its connections.
struct ConnectionContext {
  Settings settings;
  Handler handler;
  std::unique_ptr<ConnectionRegistry> registry;
};

inline constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

// Serves the request whose head starts the buffer; started is when its first
// byte came. Its own coroutine, so that the parser, the request and the
// writer take memory only while a request is served, not while a connection
// waits. What the connection does next is the result.
asio::awaitable<AfterReply> serveRequest(TimedSocket& stream, beast::flat_buffer& buffer,
                                         const ConnectionContext& context, const asio::ip::tcp::endpoint& peer,
                                         std::chrono::steady_clock::time_point started);

// Frees the blocks of request parts this thread's loop keeps for its next
// requests (when its last connection has closed).
void freeSpareRequestParts() noexcept;

}  // namespace mossgate::http
