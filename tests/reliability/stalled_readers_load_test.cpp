// Clients that ask for a large directory page and stop reading it, against
// the program: once their replies have made no progress for the progress
// time-out (a minute) the connections are closed, the pages and rows they
// held are freed and the memory goes back within 70 s of the last reply's
// start, and the failed writes leave at most one line in the log.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <iostream>
#include <optional>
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

  // Half ask for the compressed page (made whole before it is sent), half for
  // the plain one (its rows held while it goes out); none reads a byte.
  std::vector<std::unique_ptr<ClientSocket>> readers;
  const auto sent = Clock::now();
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<ClientSocket>(port, 4096));
    ASSERT_TRUE(readers.back()->connected());
    const std::string request = std::string("GET /big/ HTTP/1.1\r\nHost: t\r\n") +
                                (i % 2 == 0 ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    ASSERT_TRUE(readers.back()->sendAll(request));
  }
  // A reply has begun once its client has bytes waiting (none are read); its
  // connection's send buffer fills at once, so each reply stalls from then.
  // The clock of the bound starts when the last reply has begun: before, the
  // program is still making pages (a second each on a busy machine).
  std::vector<bool> begun(kReaders, false);
  std::optional<Clock::time_point> allBegun;
  long peak = before;
  long backAfter = -1;
  long begunAfterMs = -1;
  while (Clock::now() - sent < 200s) {
    const long rss = residentKiB(child.pid());
    peak = std::max(peak, rss);
    if (!allBegun) {
      for (int i = 0; i < kReaders; ++i) {
        pollfd p{readers[static_cast<std::size_t>(i)]->fd(), POLLIN, 0};
        if (!begun[static_cast<std::size_t>(i)] && ::poll(&p, 1, 0) == 1) begun[static_cast<std::size_t>(i)] = true;
      }
      if (std::count(begun.begin(), begun.end(), true) == kReaders) {
        allBegun = Clock::now();
        begunAfterMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*allBegun - sent).count());
      }
    } else if (rss <= before + std::max((peak - before) / 8, 4096L)) {
      backAfter = secondsSince(*allBegun);
      break;
    } else if (Clock::now() - *allBegun > kBackWithin + 5s) {
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  const long grown = peak - before;
  const long after = residentKiB(child.pid());
  ASSERT_TRUE(allBegun) << "not every reply began within 200 s";
  // The compressed page (370 KB) fits the kernel's send buffer whole: those
  // replies are done on the program's side and their connections wait for a
  // next request. The plain ones (21 MB) stalled and were closed.
  EXPECT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore + kReaders / 2; }, 5s))
      << "the program still holds " << descriptorCount(child.pid()) - descriptorsBefore << " connections";
  const int stillHeld = descriptorCount(child.pid()) - descriptorsBefore;

  const auto failures = matchingLines(child.standardError(), "写入响应失败");
  EXPECT_LE(failures.size(), 1u) << child.standardError();
  EXPECT_TRUE(child.running());
  if (!kSanitized) {
    EXPECT_GT(grown, 8 * 1024) << "the stalled replies held little: the test shows nothing";
    EXPECT_GE(backAfter, 0) << "VmRSS " << after << " KiB; before " << before << " KiB, peak " << peak << " KiB";
    EXPECT_LE(backAfter, std::chrono::duration_cast<std::chrono::seconds>(kBackWithin).count());
  }
  std::cout << "[figure] stalled readers: " << kReaders << " clients stopped reading a " << kEntries
            << "-entry listing; every reply begun " << begunAfterMs << " ms after the requests; program VmRSS "
            << before << " KiB -> peak " << peak << " KiB -> " << after << " KiB, back " << backAfter
            << " s after the last reply began (bound 70 s); connections still held (replies sent whole) "
            << stillHeld << "; log lines of failed writes: " << failures.size() << "\n";
  RecordProperty("back_after_s", static_cast<int>(backAfter));
}

}  // namespace
}  // namespace stalled_readers
}  // namespace mossgate::testing
