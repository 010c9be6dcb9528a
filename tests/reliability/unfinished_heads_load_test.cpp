// Connections that begin a request and never finish its head, and
// connections that send nothing at all, against the program: a thousand
// heads of a megabyte each hold no more than the pool that unfinished heads
// share, and with a small descriptor limit silent connections make room for
// a new client, who is answered at once.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace unfinished_heads {
namespace {

using Clock = std::chrono::steady_clock;

// VmHWM of /proc/<pid>/status in KiB (the peak of resident memory); -1 when unreadable.
long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

constexpr int kHeads = 1000;
constexpr std::size_t kHeadBytes = 1000 * 1000;
constexpr long kMaxGrowthKiB = 160 * 1024;

TEST(UnfinishedHeads, ThousandMegabyteHeadsHoldOnlyThePool) {
  if (!raiseDescriptorLimit(kHeads + 512)) GTEST_SKIP() << "cannot raise this process's descriptor limit";
  TempTree tree;
  tree.write("served/small.txt", std::string(4096, 'h'));
  tree.mkdir("logs");
  ChildServer child;
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs"), kHeads + 1024}), "");
  const unsigned short port = child.port();
  ASSERT_EQ(rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  const int descriptorsBefore = descriptorCount(child.pid());
  const long before = residentKiB(child.pid());

  // Header lines of 1000 bytes, a megabyte of them, and never the empty line.
  std::string head = "GET /small.txt HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; head.size() < kHeadBytes; ++i)
    head += "X-Line-" + std::to_string(i) + ": " + std::string(985, 'x') + "\r\n";
  const auto start = Clock::now();
  std::vector<std::unique_ptr<ClientSocket>> heads;
  long midwayGetMs = -1;
  int refusedSends = 0;
  for (int i = 0; i < kHeads; ++i) {
    heads.push_back(std::make_unique<ClientSocket>(port));
    ASSERT_TRUE(heads.back()->connected()) << "connection " << i;
    if (!heads.back()->sendAll(head)) ++refusedSends;
    if (i == kHeads / 2) {
      const auto getStart = Clock::now();
      const RawResponse r = rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(r.status, 200) << "a GET among the unfinished heads";
      midwayGetMs = msSince(getStart);
    }
  }
  const long sendMs = msSince(start);
  // The program has read every head once only those the pool holds (32 MiB
  // of megabyte heads) are left; the others were refused and closed.
  const bool settled = eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore + 64; }, 30s);
  const int stillHeld = descriptorCount(child.pid()) - descriptorsBefore;
  EXPECT_TRUE(settled) << "the program still holds " << stillHeld << " of the heads";

  const auto getStart = Clock::now();
  const RawResponse r = rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  const long getMs = msSince(getStart);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(4096, 'h'));
  EXPECT_LE(getMs, 1000);
  const long peak = peakResidentKiB(child.pid());
  const long held = residentKiB(child.pid());

  // The oldest heads gave way with the fixed 431 reply.
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string got = heads[static_cast<std::size_t>(i)]->receiveExactly(200, 1000ms);
    if (got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) ++refused;
  }
  EXPECT_EQ(refused, 10) << "the oldest heads were not refused";
  EXPECT_TRUE(child.running());
  if (!kSanitized) {
    EXPECT_LT(peak - before, kMaxGrowthKiB) << "peak VmRSS " << peak << " KiB, before " << before << " KiB";
  }
  std::cout << "[figure] unfinished heads: " << kHeads << " connections x " << kHeadBytes
            << " B of header sent in " << sendMs << " ms (" << refusedSends << " sends refused); program VmRSS "
            << before << " KiB -> " << held << " KiB, peak " << peak << " KiB (growth " << (peak - before) / 1024
            << " MiB, bound 160 MiB); a 4 KiB GET midway answered in " << midwayGetMs << " ms, after in " << getMs
            << " ms; the 10 oldest refused with 431: " << refused << "; heads still held " << stillHeld << "\n";
  RecordProperty("peak_growth_kib", static_cast<int>(peak - before));
}

constexpr std::uint64_t kLimit = 256;
constexpr int kSilent = 300;

TEST(UnfinishedHeads, SilentConnectionsMakeRoomUnderASmallDescriptorLimit) {
  TempTree tree;
  tree.write("served/small.txt", std::string(4096, 's'));
  tree.mkdir("logs");
  ChildServer child;
  // Soft and hard alike: the program raises its soft limit to the hard one.
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs"), kLimit, kLimit}), "");
  const unsigned short port = child.port();
  const int baseline = descriptorCount(child.pid());

  std::vector<std::unique_ptr<ClientSocket>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<ClientSocket>(port));
    ASSERT_TRUE(silent.back()->connected()) << "connect " << i;
  }
  std::this_thread::sleep_for(1000ms);  // the program takes what it can
  const int held = descriptorCount(child.pid());

  const auto getStart = Clock::now();
  RawResponse r;
  {
    RawConnection c(port, 5s);
    ASSERT_TRUE(c.send("GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    r = c.readResponse();
  }
  const long getMs = msSince(getStart);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(4096, 's'));
  EXPECT_LT(getMs, 5000);

  int closedByProgram = 0;
  for (auto& c : silent)
    if (c->closedWithin(5ms)) ++closedByProgram;
  EXPECT_GT(closedByProgram, 0);
  EXPECT_TRUE(child.running());
  std::cout << "[figure] descriptor shortage: RLIMIT_NOFILE " << kLimit << ", " << kSilent
            << " silent connections; program held " << held << " descriptors (" << baseline
            << " at rest); a 4 KiB GET answered in " << getMs << " ms; " << closedByProgram
            << " of the silent connections closed to make room\n";
  RecordProperty("get_ms", static_cast<int>(getMs));
}

}  // namespace
}  // namespace unfinished_heads
}  // namespace mossgate::testing
