// Work that may take long (reading a large directory, a sync to disk) runs
// on the server's small pool of threads instead of the loop, whose other
// connections go on being served; the coroutine that asked resumes on its
// own loop once the work is done. Each loop's io_context holds a BlockingPool
// service that names the pool while the server serves. Outside a server (a
// test's own io_context) the work runs in place.
#pragma once
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/asio.h"

namespace mossgate::http {

class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : asio::execution_context::service(context) {}
  // background: where BlockingTask's work goes (the pool itself when none).
  void attach(asio::thread_pool* pool, asio::thread_pool* background = nullptr) {
    pool_ = pool;
    background_ = background ? background : pool;
  }
  asio::thread_pool* pool() const { return pool_; }
  asio::thread_pool* background() const { return background_; }

 private:
  void shutdown() override { pool_ = background_ = nullptr; }
  asio::thread_pool* pool_ = nullptr;
  asio::thread_pool* background_ = nullptr;
};

// Runs work on the blocking pool of the loop this coroutine runs on (or in
// place without one) and resumes here. An exception thrown by work is thrown
// here. What work reads and writes must outlive the call: the caller's frame
// is suspended until it returns.
asio::awaitable<void> runBlocking(const std::function<void()>& work);

// Work started in the background that the coroutine does not wait for while
// it goes on with its own; it waits later, when it needs the work done. It
// runs on the loop's background pool, apart from runBlocking's, so that work
// nobody waits for yet never holds up a directory read that a client waits
// for.
// The work owns what it uses (it may outlive the task and the coroutine: a
// task destroyed while its work runs lets it run to its end unobserved).
//
//   BlockingTask task;
//   co_await task.start([data] { slow(data); });
//   ... more of the coroutine's own work ...
//   co_await task.wait();
class BlockingTask {
 public:
  BlockingTask() = default;
  BlockingTask(const BlockingTask&) = delete;
  BlockingTask& operator=(const BlockingTask&) = delete;

  // Starts work on the background pool of the loop this coroutine runs on
  // (without one, runs it in place before returning). Not while running().
  asio::awaitable<void> start(std::function<void()> work);
  // Started and not yet seen to end here (the loop learns of the end through
  // a handler it runs, so this changes only between the loop's handlers).
  bool running() const { return state_ && !state_->done; }
  // Until the work has ended (at once when none runs); an exception thrown
  // by the work is thrown here.
  asio::awaitable<void> wait();

 private:
  struct State {
    bool done = false;
    std::exception_ptr failure;
    asio::steady_timer* waiter = nullptr;  // the wait() in progress, if any
  };
  std::shared_ptr<State> state_;
};

}  // namespace mossgate::http
