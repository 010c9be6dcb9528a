// Answers a GET for an open file: conditional requests, byte ranges (single
// or multipart/byteranges) and the body streamed from the file, never held
// in memory. Content-Type is expected to be set already.
#pragma once
#include <cstdint>
#include <string>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace mossgate::browse {

// A file's modification time. The epoch itself and the zero time
// (0001-01-01 00:00:00 UTC) stand for an unknown time: serveContent then sends
// no Last-Modified and ignores date conditions.
struct ModTime {
  std::int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  std::int64_t nanoseconds = 0;  // 0..999999999
};

// Writes the whole reply. fd is borrowed: readable and seekable, its offset
// may move, the caller closes it. name is used only to pick a type when no
// Content-Type was set. A Content-Length set before is replaced by the length
// of what is actually sent. knownSize is the file's size when the caller
// has it (a regular file's fstat); -1 finds it by seeking.
asio::awaitable<void> serveContent(http::ResponseWriter& w, const http::Request& req, std::string name,
                                   ModTime modified, int fd, std::int64_t knownSize = -1);

}  // namespace mossgate::browse
