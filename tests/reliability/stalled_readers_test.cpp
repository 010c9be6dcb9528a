// Clients that ask for a large directory page and stop reading it, against
// the program: once their replies have made no progress for the progress
// time-out (a minute) the connections are closed, the pages and rows they
// held are freed and the memory goes back, and the failed writes leave at
// most one line in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace stalled_readers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 50000;
constexpr int kReaders = 20;
constexpr auto kBackWithin = std::chrono::seconds(70);

long secondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

TEST(StalledReaders, ListingMemoryComesBackAfterTheProgressTimeout) {
  TempTree tree;
  tree.mkdir("logs");
  tree.mkdir("served/big");
  for (int i = 0; i < kEntries; ++i) tree.write("served/big/entry-" + std::to_string(100000 + i) + ".txt", "");
  ChildServer child;
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs"), std::nullopt}), "");
  const unsigned short port = child.port();
  // One whole listing first, so that what stays for the process is in place.
  RawConnection warm(port, 30s);
  ASSERT_TRUE(warm.send("GET /big/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(warm.readResponse().status, 200);
  std::this_thread::sleep_for(6s);  // a look of the allocator's trimmer
  const int descriptorsBefore = descriptorCount(child.pid());
  const long before = residentKiB(child.pid());

  // Half ask for the compressed page (held whole), half for the plain one
  // (its rows held while it goes out); none reads a byte.
  std::vector<std::unique_ptr<ClientSocket>> readers;
  const auto sent = Clock::now();
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<ClientSocket>(port, 4096));
    ASSERT_TRUE(readers.back()->connected());
    const std::string request = std::string("GET /big/ HTTP/1.1\r\nHost: t\r\n") +
                                (i % 2 == 0 ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    ASSERT_TRUE(readers.back()->sendAll(request));
  }
  long peak = before;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, residentKiB(child.pid()));
  }

  // Back: within an eighth of the growth, or 4 MiB, of where it was.
  const long grown = peak - before;
  const long backAt = before + std::max(grown / 8, 4096L);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kBackWithin - (Clock::now() - sent)) + 1s;
  const bool back = eventually([&] { return residentKiB(child.pid()) <= backAt; }, left);
  const long backAfter = secondsSince(sent);
  const long after = residentKiB(child.pid());
  EXPECT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore; }, 5s));
  int closed = 0;
  for (auto& r : readers)
    if (r->closedWithin(5ms)) ++closed;
  EXPECT_EQ(closed, kReaders) << "stalled readers still connected";

  const auto failures = matchingLines(child.standardError(), "写入响应失败");
  EXPECT_LE(failures.size(), 1u) << child.standardError();
  EXPECT_TRUE(child.running());
  if (!kSanitized) {
    EXPECT_GT(grown, 20 * 1024) << "the stalled replies held little: the test shows nothing";
    EXPECT_TRUE(back) << "VmRSS " << after << " KiB " << backAfter << " s after the requests; before " << before
                      << " KiB, peak " << peak << " KiB";
    EXPECT_LE(backAfter, std::chrono::duration_cast<std::chrono::seconds>(kBackWithin).count());
  }
  std::cout << "[figure] stalled readers: " << kReaders << " clients stopped reading a " << kEntries
            << "-entry listing; program VmRSS " << before << " KiB -> peak " << peak << " KiB -> " << after
            << " KiB, back " << backAfter << " s after the requests (bound 70 s); connections closed " << closed
            << "/" << kReaders << "; log lines of failed writes: " << failures.size() << "\n";
  RecordProperty("back_after_s", static_cast<int>(backAfter));
}

}  // namespace
}  // namespace stalled_readers
}  // namespace mossgate::testing
