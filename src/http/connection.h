// One accepted connection, served request after request until it closes:
// header limit, request checks, "*" targets, keep-alive, time-outs, the
// handler, and the discarding of unread bodies.
#pragma once
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/connection_registry.h"
#include "http/handler.h"
#include "http/server.h"

namespace mossgate::http {

struct ConnectionContext {
  Settings settings;
  Handler handler;
  std::unique_ptr<ConnectionRegistry> registry;
};

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context);

}  // namespace mossgate::http
