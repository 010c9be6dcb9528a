// Operations of the loop's own services (the readiness poller, the
// submission ring): the handler of an Asio asynchronous operation, held
// until the service completes it through the loop's scheduler, as Asio's own
// operations are.
#pragma once
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>

#include "http/asio.h"

namespace mossgate::http::detail {

// Base is the service's operation: a scheduler_operation with a Result type
// and a result member, which the handler is called with.
template <typename Base, typename Handler, typename IoExecutor>
class LoopOperation final : public Base {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(LoopOperation);

  LoopOperation(Handler& handler, const IoExecutor& ioExecutor)
      : Base(&LoopOperation::run), handler_(std::move(handler)), work_(handler_, ioExecutor) {}

  static void run(void* owner, asio::detail::scheduler_operation* base, const error_code&, std::size_t) {
    auto* op = static_cast<LoopOperation*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler outlives the operation's memory, which goes before the call.
    asio::detail::binder1<Handler, typename Base::Result> handler(op->handler_, op->result);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) work.complete(handler, handler.handler_);
  }

  // Allocates the operation with the handler's allocator and makes it.
  static LoopOperation* make(Handler& handler, const IoExecutor& ioExecutor) {
    ptr p = {std::addressof(handler), ptr::allocate(handler), nullptr};
    p.p = new (p.v) LoopOperation(handler, ioExecutor);
    LoopOperation* made = p.p;
    p.v = p.p = nullptr;
    return made;
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Runs the handlers of ops now, on the loop's thread, each counted as the
// end of one piece of the scheduler's work, rather than at the loop's next
// turn. One that throws leaves the rest to the loop.
inline void completeNow(asio::detail::scheduler& scheduler,
                        asio::detail::op_queue<asio::detail::scheduler_operation>& ops) {
  struct Rest {
    asio::detail::scheduler& scheduler;
    asio::detail::op_queue<asio::detail::scheduler_operation>& ops;
    ~Rest() { scheduler.post_deferred_completions(ops); }
  } rest{scheduler, ops};
  while (asio::detail::scheduler_operation* op = ops.front()) {
    ops.pop();
    op->complete(&scheduler, error_code(), 0);
    scheduler.work_finished();
  }
}

}  // namespace mossgate::http::detail
