/*
 * Feeds an asynchronous body to the parser, which does no I/O itself. Each operation asks the
 * parser first and calls fill() for one more body read only on NeedInput, then asks again.
 * nextPart(), part().read() and readPartInPlace() share the one parser, so they advance the same
 * position in the body.
 */
#include "upload/multipart_reader.h"

#include <boost/asio/error.hpp>

#include "base/media_type.h"

namespace mossgate::upload {

boost::system::result<std::string, BoundaryError> multipartBoundary(std::string_view contentType) {
  auto media = contentType.empty() ? std::nullopt : base::parseMediaType(contentType);
  if (!media || (media->type != "multipart/form-data" && media->type != "multipart/mixed"))
    return BoundaryError::notMultipart;
  auto it = media->params.find("boundary");
  if (it == media->params.end()) return BoundaryError::noBoundary;
  return std::move(it->second);
}

MultipartReader::MultipartReader(http::BodyReader& body, std::string_view boundary)
    : body_(body), parser_(boundary) {}

asio::awaitable<error_code> MultipartReader::fill() {
  // Reached only once the parser has run out of bytes, so content received before a body failure
  // is still delivered first.
  if (bodyError_) co_return bodyError_;
  const std::span<char> space = parser_.inputSpace();
  const http::ReadResult r = co_await body_.read(space);
  // Commit before looking at the error: a read may bring its last bytes together with eof, and
  // endInput() must come after them.
  if (r.n > 0) parser_.commitInput(r.n);
  if (r.ec == asio::error::eof) {
    // The end of the body is no failure here; fill() returns clear and the parser, asked again,
    // decides between a proper end and a truncated body.
    parser_.endInput();
  } else if (r.ec) {
    bodyError_ = r.ec;
  }
  co_return bodyError_;
}

asio::awaitable<error_code> MultipartReader::nextPart() {
  while (true) {
    switch (parser_.nextPart()) {
      case MultipartParser::Step::Part:
        co_return error_code{};
      case MultipartParser::Step::End:
        co_return error_code{asio::error::eof};
      case MultipartParser::Step::NeedInput:
        if (error_code ec = co_await fill()) co_return ec;
        break;
      default:
        co_return parser_.error();
    }
  }
}

asio::awaitable<http::ReadResult> MultipartReader::PartReader::read(std::span<char> buf) {
  MultipartParser& parser = owner_.parser_;
  while (true) {
    std::size_t n = 0;
    switch (parser.readPart(buf, n)) {
      case MultipartParser::Step::Data:
        co_return http::ReadResult{n, {}};
      case MultipartParser::Step::PartEnd:
        // The same eof value means the end of this part here, but the end of all parts when
        // nextPart() returns it.
        co_return http::ReadResult{0, asio::error::eof};
      case MultipartParser::Step::NeedInput:
        if (error_code ec = co_await owner_.fill()) co_return http::ReadResult{0, ec};
        break;
      default:
        co_return http::ReadResult{0, parser.error()};
    }
  }
}

asio::awaitable<MultipartReader::InPlace> MultipartReader::readPartInPlace() {
  while (true) {
    std::string_view bytes;
    switch (parser_.readPartInPlace(bytes)) {
      case MultipartParser::Step::Data:
        co_return InPlace{bytes, {}};
      case MultipartParser::Step::PartEnd:
        co_return InPlace{{}, asio::error::eof};
      case MultipartParser::Step::NeedInput:
        if (error_code ec = co_await fill()) co_return InPlace{{}, ec};
        break;
      default:
        co_return InPlace{{}, parser_.error()};
    }
  }
}

}  // namespace mossgate::upload
