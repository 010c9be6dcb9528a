// Slow clients: connections that send their header a byte at a time and a
// client that reads a large download a trickle at a time. They must not hold
// up other clients, and the read and write time-outs must cut them off. With
// the program's own time-outs (hours for a request, minutes between
// requests) the same clients are served and kept, not cut off after seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t kSmallBytes = 4096;
constexpr std::size_t kLargeBytes = 32u << 20;
constexpr int kSlowHeaders = 40;

std::string patternText(std::uint64_t seed, std::size_t n) {
  std::string out(n, '\0');
  PatternStream(seed).fill(out.data(), out.size());
  return out;
}

// Times one GET of the small file on a new connection; -1 when it failed.
long timedSmallGet(unsigned short port, const std::string& want) {
  const auto start = Clock::now();
  const RawResponse r = rawExchange(port, "GET /small.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const long ms = static_cast<long>(duration_cast<milliseconds>(Clock::now() - start).count());
  return r.status == 200 && r.body == want ? ms : -1;
}

struct Percentiles {
  long median = 0, max = 0;
};
Percentiles percentiles(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    small_ = patternText(1, kSmallBytes);
    tree_.write("small.bin", small_);
    tree_.write("large.bin", patternText(2, kLargeBytes));
  }
  TempTree tree_;
  std::string small_;
};

TEST_F(SlowClientsTest, TimeOutsCutThemOffWithoutHoldingUpOthers) {
  http::Settings s = fastSettings();
  s.readTimeout = 1500ms;
  s.writeTimeout = 1500ms;
  s.idleTimeout = 500ms;
  TestServer server;
  server.start(s, appHandler(tree_.path()));
  const unsigned short port = server.port();
  const int descriptorsAtRest = descriptorCount();

  // Slow headers: one byte to each connection every 50 ms; the request
  // would need longer than the read time-out to arrive.
  const std::string slowRequest = "GET /small.bin HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(60, 'z') + "\r\n\r\n";
  std::vector<std::unique_ptr<ClientSocket>> slow;
  for (int i = 0; i < kSlowHeaders; ++i) {
    slow.push_back(std::make_unique<ClientSocket>(port));
    ASSERT_TRUE(slow.back()->connected());
  }
  const auto slowStart = Clock::now();
  std::vector<long> cutAfterMs(kSlowHeaders, -1);
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    for (std::size_t byte = 0; byte < slowRequest.size(); ++byte) {
      if (std::count(cutAfterMs.begin(), cutAfterMs.end(), -1) == 0) break;
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (cutAfterMs[i] >= 0) continue;
        const auto closed = !slow[i]->receiveSome(64, 0ms).has_value();
        if (closed || !slow[i]->sendAll(slowRequest.substr(byte, 1)))
          cutAfterMs[i] = static_cast<long>(duration_cast<milliseconds>(Clock::now() - slowStart).count());
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  // A slow reader: a 4 KiB receive window, 1 KiB taken every 50 ms.
  ClientSocket reader(port, 4096);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.sendAll("GET /large.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::atomic<std::size_t> readerBytes{0};
  std::thread trickle([&] {
    while (!done) {
      const auto got = reader.receiveSome(1024, 0ms);
      if (!got) break;
      readerBytes += got->size();
      std::this_thread::sleep_for(50ms);
    }
  });

  // Meanwhile ordinary clients are answered at once.
  std::vector<long> latencies;
  for (int i = 0; i < 12; ++i) {
    latencies.push_back(timedSmallGet(port, small_));
    std::this_thread::sleep_for(80ms);
  }

  // The slow headers are cut at the read time-out; the slow reader's
  // connection at the write time-out (its descriptor goes from the server).
  const bool serverLetGo = eventually(
      [&] { return descriptorCount() <= descriptorsAtRest + kSlowHeaders + 1; }, 5s);
  const auto letGoAfter = duration_cast<milliseconds>(Clock::now() - slowStart).count();
  // The dripper sees each cut on its next round.
  dripper.join();
  done = true;
  trickle.join();

  for (long ms : latencies) EXPECT_GE(ms, 0) << "a GET failed while slow clients ran";
  const Percentiles p = percentiles(latencies);
  EXPECT_LE(p.median, 200) << "GETs were held up";
  EXPECT_LE(p.max, 500) << "a GET was held up";
  EXPECT_TRUE(serverLetGo) << "the server still holds " << descriptorCount() - descriptorsAtRest - kSlowHeaders - 1
                           << " slow connections " << letGoAfter << " ms after they began";
  long lastCut = 0;
  for (std::size_t i = 0; i < cutAfterMs.size(); ++i) {
    EXPECT_GE(cutAfterMs[i], 1000) << "slow header " << i << " cut before the read time-out";
    EXPECT_LE(cutAfterMs[i], 4000) << "slow header " << i << " not cut by the read time-out";
    lastCut = std::max(lastCut, cutAfterMs[i]);
  }
  EXPECT_LT(readerBytes.load(), kLargeBytes) << "the slow reader got the whole file";

  std::cout << "[figure] slow clients (in-process, read/write time-out 1500 ms): " << kSlowHeaders
            << " one-byte-per-50ms headers and one 1 KiB/50ms reader of " << kLargeBytes
            << " B; 4 KiB GETs meanwhile: median " << p.median << " ms, max " << p.max
            << " ms; slow headers cut after " << *std::min_element(cutAfterMs.begin(), cutAfterMs.end()) << "-"
            << lastCut << " ms; all slow connections released " << letGoAfter << " ms after start; reader got "
            << readerBytes.load() << " B\n";
  RecordProperty("get_median_ms", static_cast<int>(p.median));
  RecordProperty("get_max_ms", static_cast<int>(p.max));
}

TEST_F(SlowClientsTest, ProgramKeepsSlowClientsForSeconds) {
  tree_.mkdir("logs");
  ChildServer child;
  ASSERT_EQ(child.start({tree_.path(), tree_.path("logs"), std::nullopt}), "");
  const unsigned short port = child.port();
  constexpr auto kSpan = 3000ms;

  // A kept connection, idle for some seconds, then used again.
  RawConnection kept(port, 5s);
  ASSERT_TRUE(kept.send("GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(kept.readResponse().body, small_);

  // A header trickled in over some seconds.
  std::string slowHeader;
  std::thread slowThread([&] {
    ClientSocket c(port);
    const std::string request = "GET /small.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const auto gap = kSpan / request.size();
    for (char ch : request) {
      if (!c.sendAll(std::string(1, ch))) break;
      std::this_thread::sleep_for(gap);
    }
    slowHeader = c.receiveExactly(1 << 20, 3000ms);  // to the close
  });

  // A slow reader of the large file.
  std::size_t readerBytes = 0;
  bool readerCut = false;
  std::thread readerThread([&] {
    ClientSocket c(port, 4096);
    c.sendAll("GET /large.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto until = Clock::now() + kSpan;
    while (Clock::now() < until) {
      const auto got = c.receiveSome(1024, 200ms);
      if (!got) {
        readerCut = true;
        break;
      }
      readerBytes += got->size();
      std::this_thread::sleep_for(50ms);
    }
  });

  slowThread.join();
  readerThread.join();
  const bool keptClosed = kept.waitClosed(500ms);
  EXPECT_FALSE(keptClosed) << "an idle kept connection was closed within seconds";
  if (!keptClosed) {
    ASSERT_TRUE(kept.send("GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    const RawResponse again = kept.readResponse();
    EXPECT_EQ(again.status, 200) << "the kept connection did not answer again";
    EXPECT_EQ(again.body, small_);
  }
  EXPECT_NE(slowHeader.find("200 OK"), std::string::npos) << "a header sent over seconds was not answered";
  EXPECT_NE(slowHeader.find(small_), std::string::npos);
  EXPECT_FALSE(readerCut) << "the slow reader was cut off after " << readerBytes << " B";
  EXPECT_GT(readerBytes, 20000u);
  std::cout << "[figure] slow clients (program, default time-outs): a kept connection idle "
            << (kSpan.count() + 500) << " ms stayed open and answered again; a header trickled over "
            << kSpan.count() << " ms was answered; a 1 KiB/50ms reader got " << readerBytes
            << " B over " << kSpan.count() << " ms without being cut\n";
}

}  // namespace
}  // namespace mossgate::testing
