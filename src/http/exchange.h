// What the connection loop, the body reader and the response writer share
// about one request: the socket, its read buffer, the parser, the two
// deadlines and how long a read or a send may go without progress. Internal
// to the HTTP layer.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/ascii.h"
#include "http/asio.h"
#include "http/connection_send.h"
#include "http/timed_socket.h"

namespace mossgate::http {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// What a handler may leave unread and still have the connection kept: the
// rest of the body is read (and held for the handler) up to this many bytes.
constexpr std::size_t kMaxPostHandlerDrain = 256 * 1024;

// The fields a request's framing is read from, by name; Other for the rest.
enum class FieldName : std::uint8_t { Other, Host, Expect, Connection, ContentLength, ProxyConnection, TransferEncoding };

// The name's case is not looked at. The names differ in length, so one
// comparison settles it.
constexpr FieldName fieldNameOf(std::string_view name) {
  const auto is = [name](std::string_view known, FieldName n) {
    return base::equalsIgnoreCase(name, known) ? n : FieldName::Other;
  };
  switch (name.size()) {
    case 4: return is("host", FieldName::Host);
    case 6: return is("expect", FieldName::Expect);
    case 10: return is("connection", FieldName::Connection);
    case 14: return is("content-length", FieldName::ContentLength);
    case 16: return is("proxy-connection", FieldName::ProxyConnection);
    case 17: return is("transfer-encoding", FieldName::TransferEncoding);
    default: return FieldName::Other;
  }
}

// One field of a request's head (or of its trailer) as it was read: its
// name for the framing, and its name and value as texts in the request's
// arena.
struct RequestField {
  FieldName name;
  std::string_view nameText;
  std::string_view value;
  friend bool operator==(const RequestField&, const RequestField&) = default;
};

// Beast's request parser, its fields kept in a list of their own: a request's
// fields are read by walking them (a few look-ups per request), so the
// parser's searchable field store would only cost an insertion into its tree
// per field. A field line longer than kMaxFieldLine or a trailer section past
// the header limit fails the parse. The header block's own lines are checked
// before they reach the parser; trailer lines arrive only here. The fields,
// the method and the target are kept in the request's arena.
class RequestParser final
    : public beast::http::request_parser<beast::http::buffer_body, std::pmr::polymorphic_allocator<char>> {
 public:
  // fields: where the fields go, in the order they came (the head's, then
  // the trailer's).
  RequestParser(std::size_t maxTrailerBytes, std::pmr::memory_resource& arena, std::pmr::vector<RequestField>& fields)
      : parser(std::piecewise_construct, std::make_tuple(),
                       std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena))),
        arena_(arena), fields_(fields), maxTrailerBytes_(maxTrailerBytes) {}

 private:
  void on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override;

  std::pmr::memory_resource& arena_;
  std::pmr::vector<RequestField>& fields_;
  std::size_t maxTrailerBytes_;
  std::size_t trailerBytes_ = 0;
};

// The longest field line a request may carry: the bound Beast's field store
// set (its offsets are 16 bits), kept as the rule now that the fields are a
// list of our own.
constexpr std::size_t kMaxFieldLine = 65000;

struct Exchange {
  TimedSocket& stream;
  beast::flat_buffer& buffer;  // its max_size bounds what framing may hold in memory
  // Null when the head was read without it: such a request has no body.
  RequestParser* parser;
  Clock::time_point readDeadline;   // for the whole request, header and body
  SendDeadline writeDeadline;       // for the whole reply, and the longest a send may stall
  std::chrono::milliseconds progressTimeout;  // the longest a body read may wait for a byte
  bool expectContinue = false;      // the client waits for "100 Continue" before its body
  bool continueSent = false;
  bool replyBegun = false;          // the head is fixed: no "100 Continue" from now on
};

}  // namespace mossgate::http
