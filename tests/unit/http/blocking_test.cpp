#include "http/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

namespace mossgate::http {
namespace {

// A loop with a pool of one thread, as the server attaches them.
class BlockingTaskTest : public ::testing::Test {
 protected:
  BlockingTaskTest() { asio::use_service<BlockingPool>(loop_).attach(&pool_); }
  ~BlockingTaskTest() override {
    pool_.join();
    asio::use_service<BlockingPool>(loop_).attach(nullptr);
  }

  // Runs body on the loop until it ends (or the loop runs dry).
  void run(asio::awaitable<void> body) {
    bool ended = false;
    asio::co_spawn(loop_, std::move(body), [&](std::exception_ptr e) {
      ended = true;
      if (e) std::rethrow_exception(e);
    });
    loop_.run();
    ASSERT_TRUE(ended);
  }

  asio::io_context loop_;
  asio::thread_pool pool_{1};
};

// The coroutine goes on while the work runs on the pool: it sees the task
// running, handles more of the loop's work, and waits only when it asks to.
TEST_F(BlockingTaskTest, CoroutineGoesOnUntilItWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::thread::id> workThread{};
  bool loopWorkRan = false;
  std::string seen;
  run([&]() -> asio::awaitable<void> {
    BlockingTask task;
    seen += task.running() ? "R" : "-";
    std::function<void()> work = [&workThread, released] {
      workThread = std::this_thread::get_id();
      released.wait();
    };
    co_await task.start(std::move(work));
    seen += task.running() ? "R" : "-";
    // Other handlers of the loop run while the work is held.
    asio::post(loop_, [&] { loopWorkRan = true; });
    // Handlers run in the order posted: this one resumes after the one above.
    co_await asio::post(loop_, asio::use_awaitable);
    seen += loopWorkRan ? "L" : "-";
    seen += task.running() ? "R" : "-";
    release.set_value();
    co_await task.wait();
    seen += task.running() ? "R" : "-";
    co_await task.wait();  // once ended, at once
  }());
  EXPECT_EQ(seen, "-RLR-");
  EXPECT_NE(workThread.load(), std::this_thread::get_id());
}

TEST_F(BlockingTaskTest, WorkFailureIsThrownFromWait) {
  std::string caught;
  run([&]() -> asio::awaitable<void> {
    BlockingTask task;
    std::function<void()> work = [] { throw std::runtime_error("disk on fire"); };
    co_await task.start(std::move(work));
    try {
      co_await task.wait();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }());
  EXPECT_EQ(caught, "disk on fire");
}

// A task dropped while its work runs leaves the work to finish on its own;
// the loop still counts it as its work until it has.
TEST_F(BlockingTaskTest, DroppedTaskLetsItsWorkFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  bool coroutineEnded = false;
  run([&]() -> asio::awaitable<void> {
    auto task = std::make_unique<BlockingTask>();
    std::function<void()> work = [&finished, released] {
      released.wait();
      finished = true;
    };
    co_await task->start(std::move(work));
    task.reset();
    release.set_value();
    coroutineEnded = true;
  }());
  EXPECT_TRUE(coroutineEnded);
  EXPECT_TRUE(finished);
}

// Without a pool (a loop of its own, as in unit tests) the work runs in place.
TEST(BlockingTaskWithoutPool, RunsInPlace) {
  asio::io_context loop;
  std::string seen;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        BlockingTask task;
        std::function<void()> work = [&] { seen += "W"; };
        co_await task.start(std::move(work));
        seen += task.running() ? "R" : "-";
        co_await task.wait();
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(seen, "W-");
}

}  // namespace
}  // namespace mossgate::http
