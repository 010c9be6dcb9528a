#include "server/routes.h"

#include <utility>

#include "server/dispatch.h"
#include "upload/progress_endpoint.h"

namespace mossgate::server {

std::shared_ptr<http::Router> makeRouter(std::string baseDir) {
  auto router = std::make_shared<http::Router>();
  router->handle("/", makeHandler(std::move(baseDir)));
  // The process-wide registry's endpoint, registered as it is.
  using Endpoint = asio::awaitable<void> (*)(http::ResponseWriter&, const http::Request&);
  router->handle("/upload-progress", static_cast<Endpoint>(&upload::handleUploadProgress));
  return router;
}

}  // namespace mossgate::server
