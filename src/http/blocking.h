// Work that may take long (reading a large directory, a sync to disk) runs
// on the server's small pool of threads instead of the loop, whose other
// connections go on being served; the coroutine that asked resumes on its
// own loop once the work is done. Each loop's io_context holds a BlockingPool
// service that names the pool while the server serves. Outside a server (a
// test's own io_context) the work runs in place.
#pragma once
#include <functional>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/asio.h"

namespace mossgate::http {

class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : asio::execution_context::service(context) {}
  void attach(asio::thread_pool* pool) { pool_ = pool; }
  asio::thread_pool* pool() const { return pool_; }

 private:
  void shutdown() override { pool_ = nullptr; }
  asio::thread_pool* pool_ = nullptr;
};

// Runs work on the blocking pool of the loop this coroutine runs on (or in
// place without one) and resumes here. An exception thrown by work is thrown
// here. What work reads and writes must outlive the call: the caller's frame
// is suspended until it returns.
asio::awaitable<void> runBlocking(const std::function<void()>& work);

}  // namespace mossgate::http
