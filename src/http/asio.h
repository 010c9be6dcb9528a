// The Asio and Beast spellings the whole program shares. Asio and Beast are
// compiled once, in beast_impl.cpp; everything else includes only headers.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace mossgate {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace mossgate

namespace mossgate::http {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace mossgate::http
