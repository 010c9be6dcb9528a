// Ten thousand idle connections held open at once against the program: each
// costs only a few KiB of resident memory, a GET on a new connection is
// still answered at once, and when they go every descriptor comes back.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdle = 10000;
constexpr long kMaxBytesPerConnection = 16 * 1024;

TEST(IdleConnections, TenThousandCostLittleAndBlockNothing) {
  if (!raiseDescriptorLimit(kIdle + 512)) GTEST_SKIP() << "cannot raise this process's descriptor limit";
  TempTree tree;
  tree.write("served/small.txt", std::string(4096, 'i'));
  tree.mkdir("logs");
  ChildServer child;
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs"), kIdle + 1024}), "");
  const unsigned short port = child.port();

  // One request first, so that what lives for the whole process is in place.
  const int descriptorsAtStart = descriptorCount(child.pid());
  const RawResponse warm = rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(warm.status, 200);
  ASSERT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsAtStart; }, 5s));
  const int descriptorsBefore = descriptorCount(child.pid());
  const long memoryBefore = residentKiB(child.pid());

  // Opens kIdle connections and waits until the program holds them all;
  // the time it took, or -1.
  std::vector<std::unique_ptr<ClientSocket>> idle;
  const auto openAll = [&]() -> long {
    const auto openStart = Clock::now();
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<ClientSocket>(port));
      if (!idle.back()->connected()) {
        ADD_FAILURE() << "connection " << i << " failed";
        return -1;
      }
    }
    if (!eventually([&] { return descriptorCount(child.pid()) >= descriptorsBefore + kIdle; }, 30s)) {
      ADD_FAILURE() << "the program holds " << descriptorCount(child.pid()) - descriptorsBefore
                    << " of the connections";
      return -1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - openStart).count();
    // A moment for every connection's first read to be posted.
    std::this_thread::sleep_for(500ms);
    return static_cast<long>(took);
  };
  const long openMs = openAll();
  ASSERT_GE(openMs, 0);
  const long memoryHeld = residentKiB(child.pid());

  const auto getStart = Clock::now();
  const RawResponse r = rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto getMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - getStart).count();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(4096, 'i'));
  EXPECT_LE(getMs, 500) << "a GET waited behind the idle connections";

  const double perConnection = static_cast<double>(memoryHeld - memoryBefore) * 1024.0 / kIdle;
  if (!kSanitized) {
    EXPECT_LE(perConnection, kMaxBytesPerConnection);
  }
  EXPECT_TRUE(child.running());

  idle.clear();
  const bool released = eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore; }, 30s);
  EXPECT_TRUE(released) << "descriptors of the program: " << descriptorCount(child.pid()) << ", before "
                        << descriptorsBefore;
  const long memoryAfter = residentKiB(child.pid());

  // A second round reuses what the first one freed. Connections land on other
  // threads' allocator arenas from one round to the next, so some growth is
  // normal; a leak of the first round would double the figure.
  ASSERT_GE(openAll(), 0);
  const long memorySecondRound = residentKiB(child.pid());
  if (!kSanitized) {
    EXPECT_LE(memorySecondRound, memoryHeld + (memoryHeld - memoryBefore) / 2)
        << "memory of the first ten thousand was not reused";
  }
  idle.clear();
  EXPECT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore; }, 30s));

  std::cout << "[figure] idle connections: " << kIdle << " held open (opened and accepted in " << openMs
            << " ms); program VmRSS " << memoryBefore << " KiB -> " << memoryHeld << " KiB, "
            << static_cast<long>(perConnection) << " B per connection; a 4 KiB GET meanwhile answered in "
            << getMs << " ms; after they closed: descriptors " << descriptorCount(child.pid()) << " (before "
            << descriptorsBefore << "), VmRSS " << memoryAfter << " KiB (kept by the allocator); a second "
            << kIdle << " brought VmRSS to " << memorySecondRound << " KiB\n";
  RecordProperty("bytes_per_idle_connection", static_cast<int>(perConnection));
  RecordProperty("get_ms", static_cast<int>(getMs));
}

}  // namespace
}  // namespace mossgate::testing
