// What a kept connection's requests take from the general allocator once the
// server has served a few: nothing, or next to nothing. Counted here by
// replacing operator new for this test program and counting the calls made
// on any thread but the test's own, where the client runs: those are the
// server's loop, its accept thread and its blocking pool.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_writer.h"
#include "support/sanitized.h"
#include "support/test_handlers.h"
#include "support/test_support.h"

namespace {

std::atomic<long> serverAllocations{0};
std::atomic<bool> counting{false};
std::thread::id testThread;

[[maybe_unused]] void* allocate(std::size_t bytes) {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread)
    serverAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Sanitized builds keep their own operator new; the test skips there.
#if defined(__SANITIZE_ADDRESS__)
#define MOSSGATE_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOSSGATE_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef MOSSGATE_COUNT_ALLOCATIONS
#define MOSSGATE_COUNT_ALLOCATIONS 1
#endif

#if MOSSGATE_COUNT_ALLOCATIONS
void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Asio takes the coroutine frames and handlers it cannot recycle with
// aligned_alloc, not operator new: counted too.
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t bytes);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread)
    serverAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, bytes);
}
#endif

namespace mossgate::testing {
namespace {

constexpr int kWarmUp = 200;
constexpr int kCounted = 2000;

// Requests on one kept connection, each sent once the last reply is read,
// so that between requests the connection waits as an idle one does.
struct AllocationCase {
  std::string name;
  std::string request;
  int status;
};

void getMany(RawConnection& c, const AllocationCase& k, int times) {
  for (int i = 0; i < times; ++i) {
    ASSERT_TRUE(c.send(k.request));
    ASSERT_EQ(c.readResponse().status, k.status) << "request " << i;
  }
}

class KeptConnectionAllocations : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(KeptConnectionAllocations, TakeNothingFromTheAllocator) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers replace operator new themselves";
  testThread = std::this_thread::get_id();
  TempTree tree;
  tree.write("small.bin", std::string(4096, 's'));
  tree.write("big.bin", std::string(256 * 1024, 'b'));
  http::Settings s = fastSettings();
  s.threads = 1;
  s.readTimeout = 60s;
  s.idleTimeout = 60s;
  TestServer server;
  server.start(s, appHandler(tree.path()));
  RawConnection c(server.port(), 10s);
  getMany(c, GetParam(), kWarmUp);
  if (HasFatalFailure()) return;

  serverAllocations = 0;
  counting = true;
  getMany(c, GetParam(), kCounted);
  counting = false;
  // One allocation a request was the rule before; a few in the whole run
  // may come from the loop's occasional work (a timer's queue, a descriptor
  // the cache let go and opens again).
  EXPECT_LT(serverAllocations.load(), kCounted / 100) << "allocations in " << kCounted << " requests";
}

INSTANTIATE_TEST_SUITE_P(
    All, KeptConnectionAllocations,
    ::testing::Values(AllocationCase{"SmallFile", "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n", 200},
                      AllocationCase{"Range", "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=65536-131071\r\n\r\n", 206},
                      AllocationCase{"NotModified", "GET /small.bin HTTP/1.1\r\nHost: t\r\n"
                                                    "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n\r\n", 304}),
    [](const auto& p) { return p.param.name; });

// A loop keeps the buffers of finished replies for the next ones. After a
// burst of replies under way at once they go back to the allocator as soon
// as the loop's last connection has closed, instead of staying with the loop
// for the life of the process.
TEST(BurstBuffers, GoBackOnceTheLoopsLastConnectionHasClosed) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers keep freed blocks from reuse";
  TempTree tree;
  // Larger than what the socket buffers take in: each reply stays under way
  // until its client goes.
  tree.write("big.bin", std::string(8 << 20, 'b'));
  http::Settings s = fastSettings();
  s.threads = 1;
  TestServer server;
  server.start(s, appHandler(tree.path()));
  const auto inUse = [] { return ::mallinfo2().uordblks; };
  {
    RawConnection first(server.port());
    ASSERT_TRUE(first.send("GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n"));
    ASSERT_EQ(first.readResponse().status, 206);
  }
  const std::size_t before = inUse();

  constexpr int kBurst = 64;
  {
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(burst.back()->send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // Every head has come: every reply is under way at once, its buffers lent.
    for (auto& c : burst) ASSERT_FALSE(c->readUntil("\r\n\r\n").empty());
  }  // the clients go, their replies unfinished

  // The closes reach the loop in their own time: looked at until the blocks
  // are back, or long past the moment they should have been.
  // Left: the reactor's pooled records of the sockets and the allocator's
  // own small caches, far less than one reply's buffers per connection.
  constexpr std::size_t kLeftAfterBurst = kBurst * sizeof(http::ReplyBuffers);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (inUse() > before + kLeftAfterBurst && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::size_t after = inUse();
  EXPECT_LT(after, before + kLeftAfterBurst) << "in use before the burst " << before << " B, after it " << after << " B";
}

}  // namespace
}  // namespace mossgate::testing
