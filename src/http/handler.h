// A request handler: takes the response writer and the request and writes the
// whole reply itself.
#pragma once
#include <functional>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace mossgate::http {

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

}  // namespace mossgate::http
