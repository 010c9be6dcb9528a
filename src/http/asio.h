// The Asio and Beast spellings the whole program shares. Asio and Beast are
// compiled once, in beast_impl.cpp; everything else includes only headers.
#pragma once

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// its operator new (a known false alarm on Asio awaitables). Set here, once,
// for every file that writes a coroutine: they all include this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace mossgate {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace mossgate

namespace mossgate::http {
// Failures come back as values. Deferred operations are awaited without the
// extra coroutine frame that use_awaitable would allocate for each one.
constexpr auto kNoThrow = asio::as_tuple(asio::deferred);
}  // namespace mossgate::http
