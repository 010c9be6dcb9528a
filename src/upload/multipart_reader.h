// Streams the parts of a multipart request body, reading the body only as far
// as the caller asks:
//
//   auto boundary = multipartBoundary(req.header("Content-Type"));   // or BoundaryError
//   MultipartReader reader(req.body(), *boundary);
//   while (!(ec = co_await reader.nextPart())) {
//     reader.header().get("Content-Disposition");
//     co_await reader.part().read(buf);          // n > 0, then eof at the part's end
//   }
//   ec == asio::error::eof: the closing boundary has been read.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "http/asio.h"
#include "http/request.h"
#include "upload/multipart_parser.h"

namespace mossgate::upload {

// Why a request's Content-Type names no multipart body.
enum class BoundaryError {
  notMultipart,  // missing, unparsable, or another media type
  noBoundary,    // multipart/form-data or multipart/mixed without "boundary"
};

// Checks a request's Content-Type: the media type must be multipart/form-data
// or multipart/mixed (any case) and carry a "boundary" parameter, whose value
// is the result.
boost::system::result<std::string, BoundaryError> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  MultipartReader(http::BodyReader& body, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, skipping what is left of the current one. Clear:
  // a part begins (header(), part()). asio::error::eof: the closing boundary
  // has been read. Anything else: a malformed body (MultipartError) or the
  // body's own read failure; every later call fails the same way.
  asio::awaitable<error_code> nextPart();

  const PartHeader& header() const { return parser_.header(); }

  // The current part's content: n > 0 bytes, then n == 0 with asio::error::eof
  // at the part's end, or a failure (a body cut off inside the part is
  // MultipartError::truncatedPart).
  http::BodyReader& part() { return part_; }

  // The current part's next content where it lies, as part().read() would
  // copy it out: bytes (never empty) with ec clear, valid until the reader is
  // next used; no bytes and asio::error::eof at the part's end; or a failure.
  struct InPlace {
    std::string_view bytes;
    error_code ec;
  };
  asio::awaitable<InPlace> readPartInPlace();

 private:
  class PartReader : public http::BodyReader {
   public:
    explicit PartReader(MultipartReader& owner) : owner_(owner) {}
    asio::awaitable<http::ReadResult> read(std::span<char> buf) override;

   private:
    MultipartReader& owner_;
  };

  // Reads once from the body into the parser. An error that is not the end
  // of the body is kept and returned from then on.
  asio::awaitable<error_code> fill();

  http::BodyReader& body_;
  MultipartParser parser_;
  PartReader part_{*this};
  error_code bodyError_;
};

}  // namespace mossgate::upload
