/*
 * Moves blocking work from a coroutine's loop to a thread pool and brings its end back.
 * runBlocking suspends its caller until the work is done; with a pool attached,
 * BlockingTask::start only posts the work and wait collects the end later. Both catch what the
 * work throws and post back to the loop's executor, so the coroutine resumes there.
 */
#include "http/blocking.h"

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace mossgate::http {

asio::execution_context::id BlockingPool::id;

asio::awaitable<void> runBlocking(const std::function<void()>& work) {
  const auto executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // has_service is asked first because use_service would create a missing service.
  asio::thread_pool* pool = asio::has_service<BlockingPool>(context) ? asio::use_service<BlockingPool>(context).pool() : nullptr;
  if (pool == nullptr) {
    work();
    co_return;
  }
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::deferred), void()>(
      [pool, &work, &failure, executor](auto handler) {
        // The loop counts the work as its own until the coroutine resumes.
        auto guard = asio::make_work_guard(executor);
        asio::post(*pool, [handler = std::move(handler), guard = std::move(guard), &work, &failure]() mutable {
          try {
            work();
          } catch (...) {
            // An exception leaving a pool thread's handler would end the process, so it is carried
            // back and rethrown in the coroutine.
            failure = std::current_exception();
          }
          // Taken out before the guard is moved into the handler posted through it.
          const auto back = guard.get_executor();
          asio::post(back, [handler = std::move(handler), guard = std::move(guard)]() mutable {
            guard.reset();
            std::move(handler)();
          });
        });
      },
      asio::deferred);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> BlockingTask::start(std::function<void()> work) {
  const auto executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::thread_pool* pool =
      asio::has_service<BlockingPool>(context) ? asio::use_service<BlockingPool>(context).background() : nullptr;
  state_ = std::make_shared<State>();
  if (pool == nullptr) {
    try {
      work();
    } catch (...) {
      // Kept for wait() even when run in place, so that failures surface at the same point with or
      // without a pool.
      state_->failure = std::current_exception();
    }
    state_->done = true;
    co_return;
  }
  auto guard = asio::make_work_guard(executor);
  asio::post(*pool, [state = state_, work = std::move(work), guard = std::move(guard)]() mutable {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto back = guard.get_executor();
    // The state is the loop's: the end is recorded there.
    asio::post(back, [state = std::move(state), failure, guard = std::move(guard)]() mutable {
      state->failure = failure;
      state->done = true;
      if (state->waiter) state->waiter->cancel();
      guard.reset();
    });
  });
}

asio::awaitable<void> BlockingTask::wait() {
  if (!state_) co_return;
  if (!state_->done) {
    // The timer is only a signal: set to the latest time there is, it ends when the posted handler
    // cancels it.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Cleared however the wait ends, the frame destroyed where it waits too.
    struct Waiting {
      State& state;
      ~Waiting() { state.waiter = nullptr; }
    } waiting{*state_};
    state_->waiter = &timer;
    // done decides, not the timer's result, which is dropped: a wait that ends early starts again.
    while (!state_->done) {
      auto waited = timer.async_wait(kNoThrow);
      (void)co_await std::move(waited);
    }
  }
  // The failure is taken out as it is thrown, so a second wait() returns normally.
  if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

}  // namespace mossgate::http
