// How a handler answers: set header fields, write the status once, write body
// bytes, or send a range of an open file (by sendfile; a small range is read
// into the head's buffer and sent with it).
//
// Framing is the writer's business. When the handler has set Content-Length
// before its first body byte, the header goes out with that byte and the body
// streams. Otherwise the body is held until the handler returns and then sent
// whole with a computed Content-Length (pages and error replies are built
// whole anyway). Date is always added; Content-Length never on 1xx, 204, 304.
// A reply to HEAD carries the same header fields and no body bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "http/asio.h"
#include "http/headers.h"

namespace mossgate::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The fields of the reply to come. Changes made after the status has been
  // written are not sent.
  virtual Headers& header() = 0;

  // Writes the status; from then on the header is fixed. Only the first call
  // counts. A body write without a status sends 200.
  virtual void writeHeader(int status) = 0;

  // The same as setting, in order, each field of lines (head lines as
  // appendHeadLine words them) and then writing the status: for fields
  // worded ahead of time, once per version of a file. lines carry a
  // Content-Type and "Content-Length: length", and none of the fields set
  // so far.
  virtual void writeWordedHeader(int status, std::string_view lines, std::int64_t length) {
    (void)length;
    header().setLines(lines);
    writeHeader(status);
  }

  // Body bytes. Fails when the peer has gone or the write time-out passed;
  // later writes then fail too.
  virtual asio::awaitable<error_code> write(std::string_view bytes) = 0;

  // Sends length bytes of the open file fd from offset, by sendfile where the
  // system allows it. Content-Length must have been set before the first body
  // byte. A file that ends early is a failure.
  virtual asio::awaitable<error_code> sendFile(int fd, std::int64_t offset, std::int64_t length) = 0;

  // Keeps what the reply reads from (the open file whose descriptor goes to
  // sendFile) until the writer goes, after the reply has ended, so that the
  // handler need not keep a frame of its own for it. When resource also
  // keeps the whole of fd's file mapped at bytes, a small body is sent from
  // there, with no read of its own.
  void keep(std::shared_ptr<const void> resource, int fd = -1, std::span<const char> bytes = {}) {
    kept_ = std::move(resource);
    mappedFile_ = fd;
    mapped_ = bytes;
  }

 protected:
  // length bytes of fd from offset, in the kept mapping; empty when fd's file
  // is not mapped (or not so far).
  std::string_view mappedBytes(int fd, std::int64_t offset, std::int64_t length) const {
    if (fd < 0 || fd != mappedFile_ || offset < 0 || length <= 0 ||
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) > mapped_.size())
      return {};
    return {mapped_.data() + offset, static_cast<std::size_t>(length)};
  }

 private:
  std::shared_ptr<const void> kept_;
  int mappedFile_ = -1;
  std::span<const char> mapped_;
};

}  // namespace mossgate::http
