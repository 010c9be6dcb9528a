// One accepted connection, served request after request until it closes:
// the waits for each request's bytes (idle, after a reply, an unfinished
// head) and their time-outs, the header limit, parking, and the linger at
// the end. Each whole head's request is served by serveRequest.
#pragma once
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/request_serving.h"

namespace mossgate::http {

// Serves a connection just accepted, on its socket's executor; called on
// that executor's thread, so that what the connection allocates comes from
// there. A connection that waits for bytes holds no coroutine, only a small
// record and a wait for its socket to turn readable. loop is the place of the
// executor's loop among the server's (for the registry's waiting lists).
void startConnection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context, unsigned loop);

}  // namespace mossgate::http
