// The path router in front of the program's handlers: cleans the request path
// (answering 301 to the clean form, 308 for a POST, no handler run), leaves CONNECT alone, and
// picks a handler by exact path or by subtree (a pattern ending in "/"), the
// longest pattern winning. The query plays no part.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace mossgate::http {

class Router {
 public:
  // A pattern ending in "/" matches its whole subtree; any other only itself.
  void handle(std::string pattern, Handler handler);

  asio::awaitable<void> serve(ResponseWriter& w, const Request& req) const;

  // The router as a Handler; the router must outlive it.
  Handler asHandler() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace mossgate::http
