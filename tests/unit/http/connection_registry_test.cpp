#include "http/connection_registry.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::http {

using Clock = std::chrono::steady_clock;  // as the HTTP layer's own headers name it

namespace {

using namespace std::chrono_literals;

// An entry that notes the eviction's interrupt instead of cancelling a read.
struct FakeEntry final : ConnectionEntry {
  explicit FakeEntry(unsigned onLoop) { loop = onLoop; }
  void interrupt() override { ++interrupts; }
  int interrupts = 0;
  ~FakeEntry() override = default;
};

// The test's entries, released at its end: the registry takes no reference.
struct Entries {
  std::vector<FakeEntry*> all;
  FakeEntry& make(unsigned loop) {
    all.push_back(new FakeEntry(loop));
    return *all.back();
  }
  ~Entries() {
    for (FakeEntry* e : all) e->release();
  }
};

// The longest idle goes first by the moment it became idle, not by when it
// said so: a connection whose loop was slow to count it after its reply is
// still older than the connections its client opened on seeing the reply.
TEST(ConnectionRegistry, LongestIdleGoesByWhenItBecameIdle) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    unsigned loops;
    // (loop, idle since t0 + ms), in the order they join
    std::vector<std::pair<unsigned, int>> joins;
    std::vector<std::size_t> evictedInOrder;  // indexes into joins
  };
  const std::vector<Case> cases = {
      {"in order, one loop", 1, {{0, 1}, {0, 2}, {0, 3}}, {0, 1, 2}},
      {"late to say so, one loop", 1, {{0, 2}, {0, 3}, {0, 1}}, {2, 0, 1}},
      {"late behind several, one loop", 1, {{0, 5}, {0, 6}, {0, 7}, {0, 4}}, {3, 0, 1, 2}},
      {"late to say so, on another loop", 2, {{1, 2}, {0, 3}, {1, 4}, {0, 1}}, {3, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    ConnectionRegistry registry(1 << 20, c.loops);
    Entries entries;
    for (const auto& [loop, ms] : c.joins) {
      FakeEntry& e = entries.make(loop);
      registry.accepted();
      EXPECT_EQ(registry.startWaiting(e, t0 + std::chrono::milliseconds(ms)), Eviction::None) << c.name;
    }
    for (std::size_t k = 0; k < c.evictedInOrder.size(); ++k) {
      ASSERT_TRUE(registry.evictLongestIdle()) << c.name;
      // After k + 1 evictions exactly the first k + 1 of the order are gone.
      const auto goneSoFar = std::span(c.evictedInOrder).first(k + 1);
      for (std::size_t i = 0; i < entries.all.size(); ++i) {
        const bool gone = entries.all[i]->evicted == Eviction::Idle;
        EXPECT_EQ(gone, std::ranges::find(goneSoFar, i) != goneSoFar.end())
            << c.name << ": entry " << i << " after " << k + 1 << " evictions";
        EXPECT_EQ(entries.all[i]->interrupts, gone ? 1 : 0) << c.name << ": entry " << i;
      }
    }
    EXPECT_FALSE(registry.evictLongestIdle()) << c.name << ": none waits any more";
    EXPECT_EQ(registry.connections(), 0u) << c.name;
    for (FakeEntry* e : entries.all) registry.leave(*e);
  }
}

// An evicted connection learns of it from its next call, and a connection
// that stopped waiting is out of reach.
TEST(ConnectionRegistry, EvictionReachesOnlyTheWaiting) {
  ConnectionRegistry registry(1 << 20, 1);
  Entries entries;
  FakeEntry& busy = entries.make(0);
  FakeEntry& idle = entries.make(0);
  registry.accepted();
  registry.accepted();
  const Clock::time_point t0 = Clock::now();
  ASSERT_EQ(registry.startWaiting(busy, t0), Eviction::None);
  ASSERT_EQ(registry.startWaiting(idle, t0 + 1ms), Eviction::None);
  ASSERT_EQ(registry.stopWaiting(busy), Eviction::None);  // its request began

  ASSERT_TRUE(registry.evictLongestIdle());
  EXPECT_EQ(busy.evicted, Eviction::None);
  EXPECT_EQ(idle.interrupts, 1);
  EXPECT_EQ(registry.stopWaiting(idle), Eviction::Idle);
  EXPECT_EQ(registry.startWaiting(idle, t0 + 2ms), Eviction::Idle);
  EXPECT_FALSE(registry.evictLongestIdle());
  EXPECT_EQ(registry.connections(), 1u);
  registry.leave(busy);
  registry.leave(idle);
  EXPECT_EQ(registry.connections(), 0u);
}

// A whole head held while its request is served takes its share of the
// pool: unfinished heads give way to it, oldest first; when their going
// would not make room it is refused and none goes; what it held comes back
// when it is let go.
TEST(ConnectionRegistry, ServedHeadsHoldThePoolAndUnfinishedOnesGiveWay) {
  ConnectionRegistry registry(100, 1);
  Entries entries;
  FakeEntry& older = entries.make(0);
  FakeEntry& newer = entries.make(0);
  registry.accepted();
  registry.accepted();
  EXPECT_EQ(registry.growHead(older, 30), Eviction::None);
  EXPECT_EQ(registry.growHead(newer, 30), Eviction::None);

  EXPECT_TRUE(registry.holdServed(60));  // 60 + 30 + 30 > 100: the older head goes
  EXPECT_EQ(older.evicted, Eviction::HeadDropped);
  EXPECT_EQ(older.interrupts, 1);
  EXPECT_EQ(newer.evicted, Eviction::None);
  EXPECT_EQ(registry.poolInUse(), 90u);

  // 60 + 50 > 100 even with the newer head gone: refused, and it stays.
  EXPECT_FALSE(registry.holdServed(50));
  EXPECT_EQ(newer.evicted, Eviction::None);
  EXPECT_EQ(registry.poolInUse(), 90u);
  EXPECT_TRUE(registry.holdServed(40));  // the newer head goes for this one
  EXPECT_EQ(newer.evicted, Eviction::HeadDropped);
  EXPECT_EQ(registry.poolInUse(), 100u);
  registry.releaseServed(60);
  registry.releaseServed(40);
  EXPECT_EQ(registry.poolInUse(), 0u);
  for (FakeEntry* e : entries.all) registry.leave(*e);
}

}  // namespace
}  // namespace mossgate::http
