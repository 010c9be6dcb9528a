// What a handler sees of one request: its line, its header fields and its
// body as a stream. Built by the connection loop; tests may build one around
// their own fields and body.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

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

// The request's header fields, wherever they are held (the connection's
// parser; Headers built by hand in tests). Names are matched without regard
// to case.
class RequestFields {
 public:
  virtual ~RequestFields() = default;
  // The first value of a field, or none.
  virtual std::optional<std::string_view> find(std::string_view name) const = 0;
  // Every value of a field joined with commas, in order; empty when absent.
  virtual std::string join(std::string_view name) const = 0;
  // Which of names (at most 32) have a first value that is not empty, bit i
  // for names[i]: what asking find for each would tell, in one look where
  // fields are kept in a list. The default asks find.
  virtual std::uint32_t valued(std::span<const std::string_view> names) const;
};

// RequestFields over Headers.
class HeadersFields final : public RequestFields {
 public:
  explicit HeadersFields(const Headers& headers) : headers_(headers) {}
  std::optional<std::string_view> find(std::string_view name) const override;
  std::string join(std::string_view name) const override;

 private:
  const Headers& headers_;
};

class Request {
 public:
  // fields and body belong to the caller and outlive the request. arena:
  // where the request's handlers take the memory they need only while they
  // serve it (the connection's per-request arena); the allocator's own by
  // default.
  Request(const RequestFields& fields, BodyReader& body,
          std::pmr::memory_resource& arena = *std::pmr::new_delete_resource())
      : fields_(&fields), body_(&body), arena_(&arena) {}
  // Fields built by hand (tests).
  Request(const Headers& fields, BodyReader& body) : byHand_(std::in_place, fields), fields_(&*byHand_), body_(&body) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;    // as sent; case counts
  std::string target;    // the raw request-target
  std::string path;      // the decoded URL path: escapes resolved, may hold any byte
                         // (NUL included), empty for an authority-form target
  std::string rawQuery;  // the text after the first "?", undecoded; empty when none
  // path rooted and cleaned, a trailing "/" kept (base::redirectPath): worked
  // out once by the connection, for the router's redirect and the handlers'
  // paths; empty when not worked out (a CONNECT, a request built by hand).
  std::string cleanPath;
  unsigned version = 11; // 10 or 11
  std::optional<std::int64_t> contentLength;  // declared body length; none when absent or chunked
  // The loop serving the request, whose caches its handlers use; none for a
  // request built by hand.
  asio::any_io_executor executor;

  // First value of a header field; the name is matched without regard to case.
  // Empty when the field is absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Which of names (at most 32) header(name) is not empty for, bit i for
  // names[i].
  std::uint32_t valuedHeaders(std::span<const std::string_view> names) const { return fields_->valued(names); }
  // Every value of a list-valued field (Accept-Encoding, Connection) joined
  // with commas, as the fields combine.
  std::string headerList(std::string_view name) const { return fields_->join(name); }

  BodyReader& body() const { return *body_; }

  // Memory for what a handler keeps only while it serves this request (a
  // path, the ranges asked for): given back all at once when the request
  // ends, never one piece at a time.
  std::pmr::memory_resource& arena() const { return *arena_; }

 private:
  std::optional<HeadersFields> byHand_;
  const RequestFields* fields_;
  BodyReader* body_;
  std::pmr::memory_resource* arena_ = std::pmr::new_delete_resource();
};

}  // namespace mossgate::http
