// The state of one request/reply exchange on a connection, shared by the
// connection loop, the body reader and the response writer. Internal to the
// HTTP layer.
#pragma once
#include <chrono>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace mossgate::http {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using RequestParser = beast::http::request_parser<beast::http::buffer_body>;

// What a handler may leave unread and still have the connection kept: the
// rest of the body is read and dropped up to this many bytes.
constexpr std::size_t kMaxPostHandlerDrain = 256 * 1024;

struct Exchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  Clock::time_point readDeadline;   // for the whole request, header and body
  Clock::time_point writeDeadline;  // for the whole reply
  unsigned version = 11;
  bool head = false;                // a HEAD request: no body bytes go out
  bool expectContinue = false;      // the client waits for "100 Continue"
  bool continueSent = false;
  bool replyStarted = false;        // the reply's head has gone out: no "100 Continue" after it
  bool keepAlive = true;            // what the request asked for
  bool closeAfter = false;          // the connection must close after this reply
};

}  // namespace mossgate::http
