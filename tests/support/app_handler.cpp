// The program's real router as a Handler, for tests that run the whole
// request path. Every test links every folder's library (tests/CMakeLists.txt,
// all_libs), server/ included, so any test may call it.
#include <memory>
#include <string>

#include "http/router.h"
#include "support/test_support.h"

namespace mossgate::server {
std::shared_ptr<http::Router> makeRouter(std::string baseDir);
}  // namespace mossgate::server

namespace mossgate::testing {

http::Handler appHandler(std::string baseDir) {
  std::shared_ptr<http::Router> router = server::makeRouter(std::move(baseDir));
  // Not a coroutine: it hands back the router's awaitable, and the router
  // lives as long as this Handler does.
  return [router](http::ResponseWriter& w, const http::Request& req) { return router->serve(w, req); };
}

}  // namespace mossgate::testing
