// A directory that takes seconds to read must not stall the other clients of
// the loop it arrived on: the program, held to one CPU (so one loop), lists a
// million entries while small downloads on another connection keep coming
// back quickly.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1'000'000;

// The first CPU this process may run on.
int firstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// Memory-backed when the machine has it: a million files are made and
// removed there in seconds, and the listing is then bound by the server's
// work, not the disk's.
std::string treeParent() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

TEST(SlowListing, SmallDownloadsStayQuickWhileAMillionEntriesAreListed) {
  TempTree tree(treeParent());
  tree.write("small.bin", std::string(4096, 's'));
  tree.mkdir("many");
  {
    const int dir = ::open(tree.path("many").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    char name[32];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, "entry-%07d", i);
      const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
    ::close(dir);
  }
  TempTree logs;
  ChildServer server;
  ASSERT_EQ(server.start({.baseDir = tree.path(), .logDir = logs.path(), .cpu = firstCpu()}), "");

  std::atomic<bool> listed{false};
  std::size_t pageBytes = 0;
  int listingStatus = 0;
  Clock::duration listingTime{};
  std::thread lister([&] {
    const auto start = Clock::now();
    RawConnection conn(server.port(), 120s);
    if (conn.send("GET /many/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
      const RawResponse r = conn.readResponse();
      listingStatus = r.status;
      pageBytes = r.body.size();
    }
    listingTime = Clock::now() - start;
    listed = true;
  });

  // One request at a time on one kept connection, for as long as the
  // listing is being made.
  std::vector<double> latencies;
  RawConnection conn(server.port(), 10s);
  while (!listed) {
    const auto start = Clock::now();
    ASSERT_TRUE(conn.send("GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    const RawResponse r = conn.readResponse();
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 4096u);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  lister.join();
  EXPECT_EQ(listingStatus, 200);
  EXPECT_NE(pageBytes, 0u);
  ASSERT_GE(latencies.size(), 100u) << "the listing ended too soon to judge the downloads beside it";
  std::sort(latencies.begin(), latencies.end());
  const double p50 = latencies[latencies.size() / 2];
  const double p99 = latencies[latencies.size() * 99 / 100];
  std::cout << "[figure] slow listing: " << kEntries << " entries, page of " << pageBytes << " bytes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(listingTime).count() << " ms; beside it "
            << latencies.size() << " GETs of 4 KiB on one loop: p50 " << p50 << " ms, p99 " << p99 << " ms, max "
            << latencies.back() << " ms\n";
  if (kSanitized) return;
  EXPECT_LT(p99, 20.0);
}

}  // namespace
}  // namespace mossgate::testing
