// The upload handler: stores the first "file" part of a multipart POST in the
// directory named by the request path, keeps the upload's progress record
// under the request's "progressId" (or a made-up one), and answers 303 back to
// the directory or with the error page.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "upload/progress.h"
#include "upload/replacement_file.h"

namespace mossgate::upload {

// A part that is not stored is read and dropped through one buffer of this size.
inline constexpr std::size_t kCopyBufferSize = 32768;

struct UploadSettings {
  // The rest of a part that is not stored (refused, or its file failed) is
  // read and dropped so that the client can finish sending and read the
  // reply; a read that brings nothing for this long ends that, and the
  // connection is closed.
  std::chrono::milliseconds drainStall = std::chrono::seconds(30);
  // The file calls an upload is stored with (tests: a sync that fails, or no
  // unnamed files).
  FileCalls files{};
  // While a part is being stored, what has been written is synced each time
  // this many more bytes have been; the sync at commit then has at most about
  // this much left to write and flush, instead of the whole file.
  std::int64_t syncStep = 32 << 20;
};

// Records the upload's progress in registry; settings change only in tests.
asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir,
                                       ProgressRegistry& registry, UploadSettings settings = {});

}  // namespace mossgate::upload
