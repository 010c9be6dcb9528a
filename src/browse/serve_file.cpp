#include "browse/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "browse/entity_tag.h"
#include "browse/extension.h"
#include "base/http_date.h"
#include "browse/mime_types.h"
#include "browse/serve_content.h"
#include "http/reply.h"
#include "base/sys_file.h"

namespace mossgate::browse {

asio::awaitable<void> serveFile(http::ResponseWriter& w, const http::Request& req, std::string targetPath) {
  // Non-blocking, so a FIFO in the tree opens at once (and is refused as a
  // file that cannot seek) instead of holding this thread until a writer
  // comes; for regular files the flag changes nothing.
  auto opened = base::openPath(targetPath, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error() == boost::system::errc::no_such_file_or_directory) {
      co_await http::plainError(w, "404 page not found", 404);
    } else {
      co_await http::plainError(w, "无法访问文件", 500);
    }
    co_return;
  }
  const base::FileDescriptor file = std::move(*opened);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    co_await http::plainError(w, "无法获取文件信息", 500);
    co_return;
  }
  co_await serveOpenFile(w, req, std::move(targetPath), file.get(), st);
}

asio::awaitable<void> serveOpenFile(http::ResponseWriter& w, const http::Request& req, std::string targetPath, int fd,
                                    struct stat st) {
  // What was opened decides, not what the path named a moment before: a
  // directory put in the file's place is no file to send.
  if (S_ISDIR(st.st_mode)) {
    co_await http::plainError(w, "404 page not found", 404);
    co_return;
  }
  const std::string_view type = mimeTypeByExtension(extensionOf(targetPath));
  http::Headers& h = w.header();
  h.set("Content-Type", type.empty() ? std::string_view("application/octet-stream") : type);
  h.set("Content-Length", std::to_string(st.st_size));
  const ModTime modified{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  h.set("Last-Modified", base::formatHttpDate(modified.seconds));

  // Only a regular file has a size and a version to name; a FIFO or a
  // device is refused (a length measured by seeking on one means nothing).
  const bool regular = S_ISREG(st.st_mode);
  const std::int64_t size = regular ? static_cast<std::int64_t>(st.st_size) : -1;
  std::string etag = regular ? entityTag(st) : std::string();
  std::string name(baseNameOf(targetPath));
  co_await serveContent(w, req, std::move(name), modified, std::move(etag), fd, size);
}

}  // namespace mossgate::browse
