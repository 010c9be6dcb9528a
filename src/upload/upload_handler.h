// The upload handler: stores the first "file" part of a multipart POST in the
// directory named by the request path, keeps the upload's progress record
// under the request's "progressId" (or a made-up one), and answers 303 back to
// the directory or with the error page.
#pragma once
#include <string>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "upload/progress.h"
#include "upload/replacement_file.h"

namespace mossgate::upload {

// Copies go through one buffer of this size; each read asks for at most this.
inline constexpr std::size_t kCopyBufferSize = 32768;

asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir);

// The same with a registry of the caller's choosing (tests).
asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir,
                                       ProgressRegistry& registry);

// The same with the file calls of the caller's choosing (tests: a sync that
// fails, or no unnamed files).
asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir,
                                       ProgressRegistry& registry, FileCalls calls);

}  // namespace mossgate::upload
