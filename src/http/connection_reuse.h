// Whether a connection carries another request after a reply: the one place
// that answers it, from the request line, what became of the request body and
// whether the reply asked to close. No I/O; no Beast.
//   keepsConnection({11, ""}, BodyLeft::Read, false) -> true
#pragma once
#include <cstdint>
#include <string_view>

namespace mossgate::http {

// Where one reply stands. Open: the handler may still change status and
// fields. HeadFixed: status, fields and framing are settled. HeadSent: the
// head is on the wire; only body bytes follow. Done: everything promised went
// out. Failed: a send failed or the body fell short; the connection closes.
enum class ReplyState { Open, HeadFixed, HeadSent, Done, Failed };

// How the reply's body is delimited, fixed with the head.
struct Framing {
  enum Kind {
    Buffered,  // held whole until the handler returns; Content-Length counted
    Declared,  // the handler set Content-Length; pieces stream as written
  } kind = Buffered;
  std::int64_t length = 0;
  friend bool operator==(const Framing&, const Framing&) = default;
};

// What became of the request body by the time the head is fixed.
enum class BodyLeft {
  Read,       // no body, or all of it has been read (by the handler or held for it)
  Unread,     // more than the allowance is left, or the client still waits for "100 Continue"
  Malformed,  // its framing is broken or over the limits
  Broken,     // cut off, timed out or the peer went away
};

// What the request asked for: HTTP/1.1 keeps unless a Connection field holds
// "close"; HTTP/1.0 only when one holds "keep-alive". connection is every
// Connection field's value joined with commas.
bool requestKeepsAlive(unsigned version, std::string_view connection);

struct RequestLine {
  unsigned version = 11;
  std::string_view connection;  // the Connection fields, joined with commas
};

// replyClose: the handler's own Connection field holds "close".
// failed: a send failed, or a declared body was not written whole.
bool keepsConnection(const RequestLine& req, BodyLeft left, bool replyClose, bool failed = false);

// Whether the comma-separated list holds token, compared without case.
bool hasToken(std::string_view list, std::string_view token);

}  // namespace mossgate::http
