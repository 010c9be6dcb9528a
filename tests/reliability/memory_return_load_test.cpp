// Memory given back after a burst: ten thousand connections that each sent
// part of a header make the program's resident memory grow; once they have
// gone, the program returns what they used to the system within a minute
// (its allocator keeps freed memory otherwise). What stays is the reactor's
// record of each descriptor ever open at once (pooled for reuse, about 170
// bytes each) and the gaps between those records: a few hundred bytes per
// connection of the burst, reused by the next ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <iostream>
#include <memory>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 10000;
constexpr long kStaysPerConnection = 512;  // bytes

TEST(MemoryReturn, BurstOfConnectionsGivenBackWithinAMinute) {
  if (!raiseDescriptorLimit(kBurst + 512)) GTEST_SKIP() << "cannot raise this process's descriptor limit";
  TempTree tree;
  tree.write("served/small.txt", std::string(4096, 'm'));
  tree.mkdir("logs");
  ChildServer child;
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs"), kBurst + 1024}), "");
  const unsigned short port = child.port();

  // A request on every event loop first (the program has one per CPU and
  // hands new connections to them in turn), so that what lives for the
  // whole process is in place: each loop's thread, heap and scratch space
  // come into use with its first connection.
  const int descriptorsAtStart = descriptorCount(child.pid());
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * loops; ++i)
    ASSERT_EQ(rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  ASSERT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsAtStart; }, 5s));
  const int descriptorsBefore = descriptorCount(child.pid());
  const long idle = residentKiB(child.pid());

  // Each connection sends a request line and part of its header, so the
  // program holds a buffer and a parse in progress for it.
  std::vector<std::unique_ptr<ClientSocket>> burst;
  burst.reserve(kBurst);
  const std::string partial = "GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Part: " + std::string(600, 'p');
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<ClientSocket>(port));
    ASSERT_TRUE(burst.back()->connected()) << "connection " << i;
    ASSERT_TRUE(burst.back()->sendAll(partial)) << "connection " << i;
  }
  ASSERT_TRUE(eventually([&] { return descriptorCount(child.pid()) >= descriptorsBefore + kBurst; }, 30s))
      << "the program holds " << descriptorCount(child.pid()) - descriptorsBefore << " of the connections";
  std::this_thread::sleep_for(500ms);  // every partial header read
  const long held = residentKiB(child.pid());

  burst.clear();
  ASSERT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore; }, 30s));
  const auto closed = Clock::now();
  const long justClosed = residentKiB(child.pid());

  // What stays is the reactor's records and the gaps between them, a few
  // hundred bytes per connection of the burst: bounded per connection, not
  // as a share of what the burst added, since a burst that costs little
  // leaves the same records behind.
  const long bound = idle + kBurst * kStaysPerConnection / 1024;
  const bool returned = eventually([&] { return residentKiB(child.pid()) <= bound; }, 60s);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
  const long after = residentKiB(child.pid());
  if (!kSanitized) {
    EXPECT_GT(held, 2 * idle) << "the burst did not grow the program: the test measures nothing";
    EXPECT_TRUE(returned) << "VmRSS idle " << idle << " KiB, holding " << held << " KiB, a minute after " << after
                          << " KiB (bound " << bound << " KiB)";
  }
  // Still serving, and nothing logged.
  EXPECT_EQ(rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  EXPECT_EQ(child.standardError(), "");

  std::cout << "[figure] memory after a burst: VmRSS idle " << idle << " KiB; holding " << kBurst
            << " partial headers " << held << " KiB; just after they closed " << justClosed << " KiB; "
            << (returned ? "back under " : "not back under ") << bound << " KiB (" << after << " KiB) after "
            << tookMs << " ms\n";
  RecordProperty("idle_kib", static_cast<int>(idle));
  RecordProperty("held_kib", static_cast<int>(held));
  RecordProperty("after_kib", static_cast<int>(after));
  RecordProperty("returned_ms", static_cast<int>(tookMs));
}

}  // namespace
}  // namespace mossgate::testing
