/*
 * Turns what a handler receives into reply text that a test can compare. The echoing handler
 * drains the body, then writes describeRequest's line ahead of it.
 */
#include "support/test_handlers.h"

#include <array>
#include <cstdio>

namespace mossgate::testing {

std::string describeRequest(const http::Request& req) {
  std::string out = req.method + " ";
  for (const char c : req.path) {
    // Where char is signed, byte 0xC3 is negative; without the cast it would count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += esc;
    } else {
      out += c;
    }
  }
  if (!req.rawQuery.empty()) out += "?" + req.rawQuery;
  return out;
}

http::Handler echoHandler() {
  return [](http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    std::string body;
    std::array<char, 4096> chunk;
    for (;;) {
      const auto r = co_await req.body().read(chunk);
      // Appended before r.ec is looked at, so bytes delivered along with an error are kept.
      body.append(chunk.data(), r.n);
      if (r.ec == asio::error::eof) break;
      if (r.ec) {
        w.header().set("X-Body-Error", r.ec.message());
        break;
      }
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    co_await w.write(describeRequest(req) + "\n" + body);
  };
}

http::Handler fixedHandler(std::string text, std::atomic<int>* calls) {
  // The lambda keeps the bare pointer, so the counter must outlive the handler.
  return [text, calls](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    if (calls) ++*calls;
    co_await w.write(text);
  };
}

}  // namespace mossgate::testing
