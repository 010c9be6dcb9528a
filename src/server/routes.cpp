#include "server/routes.h"

#include <utility>

#include "http/reply.h"
#include "server/dispatch.h"
#include "upload/progress_endpoint.h"

namespace mossgate::server {
namespace {

asio::awaitable<void> refuseHost(http::ResponseWriter& w) {
  // Nothing of the request is read: its body, if any, is not ours to take.
  w.header().set("Connection", "close");
  co_await http::plainError(w, "禁止访问", 403);
}

}  // namespace

std::shared_ptr<http::Router> makeRouter(std::string baseDir, upload::ProgressRegistry& progress) {
  auto router = std::make_shared<http::Router>();
  router->handle("/", makeHandler(std::move(baseDir), progress));
  // Not a coroutine: the registry outlives every request.
  router->handle("/upload-progress", [&progress](http::ResponseWriter& w, const http::Request& req) {
    return upload::handleUploadProgress(w, req, progress);
  });
  return router;
}

http::Handler makeProgramHandler(std::string baseDir, HostNames hosts, upload::ProgressRegistry& progress) {
  auto router = makeRouter(std::move(baseDir), progress);
  auto shared = std::make_shared<const HostNames>(std::move(hosts));
  // Not a coroutine: it hands back one of two awaitables, and what they use
  // (the router, the writer, the request) outlives them.
  return [router, shared](http::ResponseWriter& w, const http::Request& req) {
    if (!answersToHost(req.header("Host"), *shared)) return refuseHost(w);
    return router->serve(w, req);
  };
}

}  // namespace mossgate::server
