// Sends one file of the served tree that the caller has opened (following
// links): picks its Content-Type by extension and hands the open file to
// serveContent. Every failure is a plain-text error reply:
//   vanished before the open  -> 404 "404 page not found"
//   any other open failure    -> 500 "无法访问文件"
//   its metadata unreadable   -> 500 "无法获取文件信息"
//   a directory once opened   -> 404 "404 page not found"
//   a FIFO or a device        -> 500 "seeker can't seek"
// A regular file's replies carry its strong entity tag (entity_tag.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/sys_file.h"
#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace mossgate::browse {

// The file opened and described by fstat (st); fd is borrowed and stays open
// until the call ends, also when the client goes away part way through the
// body.
// targetPath is read before the call returns.
asio::awaitable<void> serveOpenFile(http::ResponseWriter& w, const http::Request& req, std::string_view targetPath,
                                    int fd, struct stat st);

// The reply for a file that could not be opened ("open") or whose opened
// descriptor could not be described ("fstat").
asio::awaitable<void> refuseUnopenedFile(http::ResponseWriter& w, base::SysError failure);

}  // namespace mossgate::browse
