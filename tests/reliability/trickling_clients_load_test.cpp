// Thousands of slow clients against the program as a stock login starts it
// (soft descriptor limit 1024, hard 65,536): 5,000 connections trickle a
// header one byte every two seconds, and 4 KiB GETs on fresh connections are
// still answered quickly. Without the soft limit raised at start-up, the
// program would stop taking connections at about a thousand.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTrickling = 5000;
constexpr std::uint64_t kSoftLimit = 1024;
constexpr std::uint64_t kHardLimit = 65536;
constexpr auto kTrickleEvery = 2s;
constexpr int kGets = 300;
constexpr auto kGetSpacing = 20ms;
constexpr long kMaxP99Ms = 50;

TEST(TricklingClients, FiveThousandHeldWhileGetsAnswerQuickly) {
  if (!raiseDescriptorLimit(kTrickling + 512)) GTEST_SKIP() << "cannot raise this process's descriptor limit";
  TempTree tree;
  tree.write("served/small.txt", std::string(4096, 't'));
  tree.mkdir("logs");
  ChildServer child;
  // Hard 65,536 where this process may set it; a container without the right
  // to raise hard limits gives its own, still far above the soft 1024.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::uint64_t hard = std::min<std::uint64_t>(kHardLimit, own.rlim_max);
  ASSERT_GT(hard, static_cast<std::uint64_t>(kTrickling + 512)) << "the hard limit leaves no room for the test";
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs"), kSoftLimit, hard}), "");
  const unsigned short port = child.port();
  const int descriptorsBefore = descriptorCount(child.pid());

  std::vector<std::unique_ptr<ClientSocket>> slow;
  slow.reserve(kTrickling);
  for (int i = 0; i < kTrickling; ++i) {
    slow.push_back(std::make_unique<ClientSocket>(port));
    ASSERT_TRUE(slow.back()->connected()) << "connection " << i;
  }
  const bool allHeld =
      eventually([&] { return descriptorCount(child.pid()) >= descriptorsBefore + kTrickling; }, 30s);
  ASSERT_TRUE(allHeld) << "the program holds " << descriptorCount(child.pid()) - descriptorsBefore << " of "
                       << kTrickling << " connections; stderr: " << child.standardError();

  // One byte per connection per round, a header that never ends.
  const std::string header = "GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Trickle: " + std::string(1000, 'a');
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, refused{0};
  std::thread trickler([&] {
    for (std::size_t at = 0; !stop && at < header.size(); ++at) {
      const auto roundStart = Clock::now();
      for (auto& c : slow)
        if (!c->sendAll(std::string_view(&header[at], 1))) ++refused;
      ++rounds;
      while (!stop && Clock::now() < roundStart + kTrickleEvery) std::this_thread::sleep_for(10ms);
    }
  });

  std::vector<long> latencyUs;
  latencyUs.reserve(kGets);
  int wrong = 0;
  for (int i = 0; i < kGets; ++i) {
    const auto start = Clock::now();
    const RawResponse r = rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    latencyUs.push_back(
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (r.status != 200 || r.body.size() != 4096) ++wrong;
    std::this_thread::sleep_for(kGetSpacing);
  }
  stop = true;
  trickler.join();

  std::sort(latencyUs.begin(), latencyUs.end());
  const auto at = [&](std::size_t percent) { return latencyUs[percent * (latencyUs.size() - 1) / 100]; };
  const long p50 = at(50), p99 = at(99), worst = latencyUs.back();
  const int heldAtEnd = descriptorCount(child.pid()) - descriptorsBefore;

  EXPECT_EQ(wrong, 0);
  EXPECT_GE(rounds.load(), 3) << "the slow headers barely moved";
  EXPECT_EQ(refused.load(), 0) << "the program dropped trickling connections";
  EXPECT_GE(heldAtEnd, kTrickling);
  EXPECT_TRUE(child.running());
  if (!kSanitized) {
    EXPECT_LT(p99, kMaxP99Ms * 1000) << "p50 " << p50 << " us, worst " << worst << " us";
  }
  EXPECT_TRUE(matchingLines(child.standardError(), "retrying").empty()) << child.standardError();

  std::cout << "[figure] trickling clients: " << kTrickling << " connections held (soft limit " << kSoftLimit << ", hard " << hard << "), "
            << rounds.load() << " rounds of one byte each " << kTrickleEvery.count() << " s apart; " << kGets
            << " 4 KiB GETs on fresh connections: p50 " << p50 << " us, p99 " << p99 << " us, max " << worst << " us\n";
  RecordProperty("p99_us", static_cast<int>(p99));
  RecordProperty("held", heldAtEnd);
}

}  // namespace
}  // namespace mossgate::testing
