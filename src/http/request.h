// What a handler sees of one request: its line, its header fields and its
// body as a stream. Built by the connection loop; tests may build one around
// their own fields and body.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/asio.h"
#include "http/headers.h"

namespace mossgate::http {

struct ReadResult {
  std::size_t n = 0;
  error_code ec;
};

// The request body, decoded from Content-Length or chunked framing, handed out
// piece by piece and never held whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills up to buf.size() bytes. n > 0 with ec clear: bytes placed.
  // n == 0 with ec == asio::error::eof: the body has ended (also for a request
  // without a body). Any other ec: the read failed (time-out, peer gone,
  // malformed chunk); it fails the same way if asked again.
  virtual asio::awaitable<ReadResult> read(std::span<char> buf) = 0;
};

class Request {
 public:
  // The first value of a field, or none; the name matched without case.
  using FieldFinder = std::optional<std::string_view> (*)(const void* fields, std::string_view name);

  // Every value of a field joined with commas, in order; empty when absent.
  using FieldJoiner = std::string (*)(const void* fields, std::string_view name);

  // Fields held elsewhere (the connection's parser), looked up through find
  // and join.
  Request(const void* fields, FieldFinder find, FieldJoiner join, BodyReader& body)
      : fields_(fields), find_(find), join_(join), body_(&body) {}
  // Fields built by hand.
  Request(const Headers& fields, BodyReader& body);

  std::string method;    // as sent; case counts
  std::string target;    // the raw request-target
  std::string path;      // the decoded URL path: escapes resolved, may hold any byte
                         // (NUL included), empty for an authority-form target
  std::string rawQuery;  // the text after the first "?", undecoded; empty when none
  unsigned version = 11; // 10 or 11
  std::optional<std::int64_t> contentLength;  // declared body length; none when absent or chunked

  // First value of a header field; the name is matched without regard to case.
  // Empty when the field is absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Every value of a list-valued field (Accept-Encoding, Connection) joined
  // with commas, as the fields combine.
  std::string headerList(std::string_view name) const { return join_(fields_, name); }

  BodyReader& body() const { return *body_; }

 private:
  const void* fields_;
  FieldFinder find_;
  FieldJoiner join_;
  BodyReader* body_;
};

}  // namespace mossgate::http
