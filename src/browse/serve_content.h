// Answers a GET for an open file: conditional requests, byte ranges (single
// or multipart/byteranges) and the body streamed from the file, never held
// in memory. Every field of the reply about the file is set here, once, in
// the order the reply carries it; those of a whole-file reply are worded
// ahead of time, once per version of the file.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "browse/entity_tag.h"
#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace mossgate::browse {

// A file's modification time. The epoch itself and the zero time
// (0001-01-01 00:00:00 UTC) stand for an unknown time: serveContent still
// sends it as Last-Modified but ignores date conditions.
struct ModTime {
  std::int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  std::int64_t nanoseconds = 0;  // 0..999999999
};

// Writes the whole reply. fd is borrowed: readable, the caller closes it.
// type is the file's Content-Type, a text that outlives the reply (the
// process's type table). etag is the file's entity tag (sent as ETag and
// compared by the conditions), empty when it has none. size is the
// file's size from its fstat; -1 stands for a file whose size cannot be known
// (a FIFO, a device), which is refused with the plain-text 500 "seeker can't
// seek" and never measured.
asio::awaitable<void> serveContent(http::ResponseWriter& w, const http::Request& req, std::string_view type,
                                   ModTime modified, EntityTag etag, int fd, std::int64_t size);

// The same for the regular file that st describes, as of this request. A
// request for the whole file, without conditions, is answered with fields
// worded once per version of the file (see serve_content.cpp).
asio::awaitable<void> serveRegularFile(http::ResponseWriter& w, const http::Request& req, std::string_view type,
                                       const struct stat& st, int fd);

}  // namespace mossgate::browse
