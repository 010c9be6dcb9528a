#pragma once
// A connection's socket, with a wait for it to turn readable that costs no
// system call when the socket was read empty.
//
// The socket's own async_wait re-arms the socket with the poller every time
// (an epoll_ctl), so that bytes which came before the wait are reported too.
// That is needed only when the poller may have reported the socket while
// nothing waited on it. The reactor keeps that fact per socket (its
// "speculative" flag, set by every report that found no operation waiting),
// and this wait keeps it exact: it clears the flag when it ends, and when the
// flag is set as it starts it ends at once. So after a read that left the
// socket empty, the wait is one queued operation; bytes that came since that
// read end it at once, and later ones with the poller's next report.
//
// Only for a socket read empty since the last such wait ended: a read that
// filled its buffer may leave bytes the poller will not report again. For
// the same reason Asio's own reads, which trust the flag, are preceded by the
// socket's own wait (which re-arms) when a read since such a wait filled its
// buffer.

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include "http/asio.h"

namespace mossgate::http {

namespace detail {

template <typename Handler, typename IoExecutor>
class ReadableOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadableOp);

  ReadableOp(Handler& handler, const IoExecutor& ioExecutor)
      : reactor_op(error_code(), &ReadableOp::perform, &ReadableOp::complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

  // Called as the wait starts when the poller has reported the socket since
  // the last wait ended, and by the poller's report: either way the socket
  // may hold bytes, and the flag is cleared for the next wait.
  static status perform(reactor_op*) { return done_and_exhausted; }

  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    auto* op = static_cast<ReadableOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler outlives the operation's memory, which goes before the call.
    asio::detail::binder1<Handler, error_code> handler(op->handler_, op->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) work.complete(handler, handler.handler_);
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail

class Socket : public asio::ip::tcp::socket {
 public:
  explicit Socket(asio::ip::tcp::socket&& s) : asio::ip::tcp::socket(std::move(s)) {}

  // Completes with no error when the socket may hold bytes (or has ended),
  // with operation_aborted when cancelled or closed.
  template <typename Token>
  auto asyncReadable(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          using Op = detail::ReadableOp<std::decay_t<decltype(handler)>, executor_type>;
          typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
          p.p = new (p.v) Op(handler, get_executor());
          auto& impl = impl_.get_implementation();
          auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(get_executor(), asio::execution::context));
          reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
          p.v = p.p = nullptr;
        },
        token);
  }
};

}  // namespace mossgate::http
