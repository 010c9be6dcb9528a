#include "browse/serve_file.h"

#include <sys/stat.h>

#include "browse/entity_tag.h"
#include "browse/extension.h"
#include "browse/mime_types.h"
#include "browse/serve_content.h"
#include "http/reply.h"

namespace mossgate::browse {

asio::awaitable<void> refuseUnopenedFile(http::ResponseWriter& w, base::SysError failure) {
  if (failure.op == "fstat") {
    co_await http::plainError(w, "无法获取文件信息", 500);
  } else if (failure.code == boost::system::errc::no_such_file_or_directory) {
    co_await http::plainError(w, "404 page not found", 404);
  } else {
    co_await http::plainError(w, "无法访问文件", 500);
  }
}

// Not a coroutine: it works out the file's fields and hands back serveContent's
// awaitable, which keeps what it needs by value.
asio::awaitable<void> serveOpenFile(http::ResponseWriter& w, const http::Request& req, std::string_view targetPath,
                                    int fd, struct stat st) {
  // What was opened decides, not what the path named a moment before: a
  // directory put in the file's place is no file to send.
  if (S_ISDIR(st.st_mode)) return http::plainError(w, "404 page not found", 404);
  // The table's types live as long as the process.
  const std::string_view known = mimeTypeByExtension(extensionOf(targetPath));
  const std::string_view type = known.empty() ? std::string_view("application/octet-stream") : known;
  const ModTime modified{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};

  // Only a regular file has a size and a version to name; a FIFO or a
  // device is refused (a length measured by seeking on one means nothing).
  if (S_ISREG(st.st_mode)) return serveRegularFile(w, req, type, st, fd);
  return serveContent(w, req, type, modified, EntityTag(), fd, -1);
}

}  // namespace mossgate::browse
