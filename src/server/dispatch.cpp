#include "server/dispatch.h"

#include <sys/stat.h>

#include <memory>
#include <memory_resource>
#include <utility>

#include "base/request_paths.h"
#include "base/sys_file.h"
#include "browse/directory_listing.h"
#include "browse/open_file_cache.h"
#include "browse/serve_file.h"
#include "http/reply.h"
#include "pages/render_template.h"
#include "upload/upload_handler.h"

namespace mossgate::server {
namespace {

// A reply worded from what the lookup found; a coroutine of its own so that
// the message lives as long as the reply.
asio::awaitable<void> errorPage(http::ResponseWriter& w, const http::Request& req, std::string message, int status) {
  co_await pages::renderError(w, req, message, status);
}

// Not a coroutine: it looks the target up (the stat, the descriptor) and hands
// back the awaitable that sends the reply, so that a download passes no frame
// of its own here. A file's descriptor is kept by the writer until the reply
// has gone.
asio::awaitable<void> serveTarget(http::ResponseWriter& w, const http::Request& req, const std::string& baseDir) {
  // The target path lives in the request's arena: a download takes no memory
  // for its paths. The request path is worked out only where a reply shows
  // it.
  std::pmr::string targetPath(&req.arena());
  base::resolveTargetPath(req.path, baseDir, req.cleanPath, targetPath);
  if (!base::isInsideBase(targetPath, baseDir)) return http::plainError(w, "禁止访问", 403);

  // statPath refuses a path holding a NUL (EINVAL) rather than cutting it.
  const auto found = base::statPath(targetPath, base::Links::Follow);
  if (!found) {
    if (found.error() == boost::system::errc::no_such_file_or_directory) {
      const base::RequestPaths paths = base::resolveRequestPaths(req.path, baseDir, req.cleanPath);
      return errorPage(w, req, "文件未找到: " + paths.requestPath, 404);
    }
    return errorPage(w, req, "无法访问文件: " + base::describe({found.error(), "stat", std::string(targetPath)}), 500);
  }
  // A file unchanged since an earlier request is served from its kept
  // descriptor (see open_file_cache.h for why that is never stale).
  if (!S_ISDIR(found->st_mode)) {
    auto file = browse::openForServing(browse::DescriptorCache::of(req.executor), targetPath, *found, req.executor);
    if (!file) return browse::refuseUnopenedFile(w, file.error());
    // The descriptor's own fstat decides: a directory put in the file's
    // place since the stat is listed as one.
    if (!S_ISDIR(file->st.st_mode)) {
      w.keep(file->file, file->fd(), file->mappedAtRest(browse::ServedFile::wallClockNow()));
      return browse::serveOpenFile(w, req, targetPath, file->fd(), file->st);
    }
  }
  base::RequestPaths paths = base::resolveRequestPaths(req.path, baseDir, req.cleanPath);
  return browse::renderDirectoryListing(w, req, std::move(paths.targetPath), std::move(paths.requestPath), baseDir);
}

// Not a coroutine either: every reply it picks takes what it needs by value
// or from the handler, which outlives the request.
asio::awaitable<void> dispatch(http::ResponseWriter& w, const http::Request& req, const std::string& baseDir,
                               upload::ProgressRegistry& progress) {
  // Case counts: "get" and "Head" are refused like any other method. HEAD is
  // answered as GET would be; the writer sends its fields without the body.
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    w.header().set("Allow", "GET, HEAD, POST");
    return http::plainError(w, "方法不允许", 405);
  }
  if (req.method == "POST") return upload::handleFileUpload(w, req, baseDir, progress);
  return serveTarget(w, req, baseDir);
}

}  // namespace

http::Handler makeHandler(std::string baseDir, upload::ProgressRegistry& progress) {
  auto shared = std::make_shared<const std::string>(std::move(baseDir));
  // Not a coroutine itself: the awaitable it hands back takes nothing of the
  // lambda's, and the handler outlives every request it serves.
  return [shared, &progress](http::ResponseWriter& w, const http::Request& req) {
    return dispatch(w, req, *shared, progress);
  };
}

}  // namespace mossgate::server
