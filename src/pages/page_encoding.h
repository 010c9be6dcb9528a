// How a page travels: as is, or gzip-encoded when the client asks for it.
// Only pages are ever compressed; a file's bytes, length and ranges are
// what they are.
//   acceptsGzip("gzip, deflate, br") -> true
//   acceptsGzip("gzip;q=0") -> false     acceptsGzip("identity") -> false
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <zlib.h>

#include "http/request.h"

namespace mossgate::pages {

// Whether an Accept-Encoding value allows gzip: "gzip" (or "x-gzip") with a
// q-value above 0, or "*" above 0 when gzip itself is not named. Codings
// compare without regard to ASCII case; a malformed q-value counts as 0.
bool acceptsGzip(std::string_view acceptEncoding);
// The same over every Accept-Encoding field of the request; false when
// there is none.
bool acceptsGzip(const http::Request& req);

// Deflates a page piece by piece into one gzip stream held in memory, at a
// low level: a directory page is rows of one pattern and shrinks to some
// percent of its size even so.
class GzipPage {
 public:
  // Counted: the compressed bytes are only counted, never kept (a reply
  // to HEAD needs the length and not the body).
  enum class Output { Kept, Counted };
  explicit GzipPage(Output output = Output::Kept);
  ~GzipPage();
  GzipPage(const GzipPage&) = delete;
  GzipPage& operator=(const GzipPage&) = delete;

  void add(std::string_view bytes);
  // Ends the stream and hands over the compressed page (empty when
  // Counted).
  std::string finish();
  // The compressed page's length so far; after finish, its whole length.
  std::size_t size() const { return static_cast<std::size_t>(stream_.total_out); }

 private:
  void deflateInto(int flush);
  z_stream stream_{};
  bool keep_ = true;
  std::string out_;
};

// The whole of page gzip-encoded.
std::string gzipPage(std::string_view page);

}  // namespace mossgate::pages
