#include "http/router.h"

#include "base/html_escape.h"
#include "base/request_paths.h"
#include "http/reply.h"
#include "base/url_escape.h"

namespace mossgate::http {
namespace {

// cleanPath by value: the coroutine keeps its own copy.
asio::awaitable<void> redirectTo(ResponseWriter& w, const Request& req, std::string cleanPath) {
  std::string location = base::escapeUrlPath(cleanPath);
  if (!req.rawQuery.empty()) {
    location += '?';
    location += base::escapeQueryControls(req.rawQuery);
  }
  w.header().set("Location", location);
  const bool get = req.method == "GET";
  if (get || req.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  // A client re-sends a 301'd POST as a GET and the upload is lost; 308 has
  // it re-send the method and the body.
  w.writeHeader(req.method == "POST" ? 308 : 301);
  // HEAD gets the same body written, so its Content-Length matches GET's; the
  // writer sends no body bytes for HEAD.
  if (get || req.method == "HEAD") {
    const std::string body =
        "<a href=\"" + base::htmlEscape(location, base::HtmlRule::Specials) + "\">Moved Permanently</a>.\n\n";
    co_await w.write(body);
  }
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

// Not a coroutine: it picks the awaitable that serves the request and hands it
// back, so a request passes no frame of the router's own.
asio::awaitable<void> Router::serve(ResponseWriter& w, const Request& req) const {
  if (req.method != "CONNECT") {
    const std::string worked = req.cleanPath.empty() ? base::redirectPath(req.path) : std::string();
    const std::string_view clean = req.cleanPath.empty() ? std::string_view(worked) : std::string_view(req.cleanPath);
    if (clean != req.path) return redirectTo(w, req, std::string(clean));
  }
  const std::string_view path = req.path;
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  if (!path.empty()) {
    for (const auto& [pattern, handler] : routes_) {
      if (pattern.empty()) continue;
      const bool subtree = pattern.back() == '/';
      const bool match = subtree ? path.starts_with(pattern) : path == pattern;
      if (match && (best == nullptr || pattern.size() > bestLength)) {
        best = &handler;
        bestLength = pattern.size();
      }
    }
  }
  if (best == nullptr) return plainError(w, "404 page not found", 404);
  return (*best)(w, req);
}

Handler Router::asHandler() const {
  return [this](ResponseWriter& w, const Request& req) { return serve(w, req); };
}

}  // namespace mossgate::http
