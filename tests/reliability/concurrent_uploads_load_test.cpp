// Many uploads and many progress queries at once: every file is stored byte
// for byte, every query is answered, and within one record the counters and
// the percentage never go down.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUploads = 8;
constexpr std::uint64_t kBytesPerUpload = (kSanitized ? 32ull : 100ull) << 20;
constexpr std::size_t kPollers = 50;
constexpr auto kPollEvery = std::chrono::milliseconds(100);

struct PollerLog {
  int answered = 0, notYet = 0;  // 200 and 404 (before the record exists)
  std::vector<std::string> faults;
  std::int64_t lastPercent = -1;
};

TEST(ConcurrentUploads, StoredWholeAndProgressNeverGoesBack) {
  TempTree tree;
  http::Settings s = fastSettings();
  s.readTimeout = 300s;
  s.writeTimeout = 300s;
  s.idleTimeout = 5s;
  s.threads = 0;  // as the program runs
  TestServer server;
  server.start(s, appHandler(tree.path()));
  const unsigned short port = server.port();

  std::atomic<int> uploadsLeft{static_cast<int>(kUploads)};
  std::vector<std::uint64_t> sentDigest(kUploads);
  std::vector<int> uploadStatus(kUploads);
  std::vector<std::string> uploadFault(kUploads);
  std::vector<std::thread> uploaders;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kUploads; ++i) {
    uploaders.emplace_back([&, i] {
      const UploadRequest r =
          makeUploadRequest("/", "load_" + std::to_string(i), "load-" + std::to_string(i) + ".bin", kBytesPerUpload);
      RawConnection c(port, 120s);
      PatternStream pattern(static_cast<std::uint64_t>(100 + i));
      StreamDigest digest;
      if (!streamUpload(c, r, kBytesPerUpload, pattern, &digest)) uploadFault[i] = "the server stopped taking bytes";
      sentDigest[i] = digest.value();
      uploadStatus[i] = c.readResponse().status;
      --uploadsLeft;
    });
  }

  std::vector<PollerLog> logs(kPollers);
  std::vector<std::thread> pollers;
  for (std::size_t p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      PollerLog& log = logs[p];
      const std::string id = "load_" + std::to_string(p % kUploads);
      RawConnection c(port, 10s);
      ProgressDocument last;
      bool seen = false;
      for (;;) {
        const bool finishing = uploadsLeft == 0;
        if (!c.send("GET /upload-progress?id=" + id + " HTTP/1.1\r\nHost: t\r\n\r\n")) {
          log.faults.push_back("the query could not be sent");
          return;
        }
        const RawResponse r = c.readResponse();
        if (r.status == 404 && !seen) {
          ++log.notYet;
        } else if (r.status == 200) {
          const auto doc = parseProgress(r.body);
          if (!doc) {
            log.faults.push_back("not a progress document: " + r.body);
            return;
          }
          ++log.answered;
          if (seen && (doc->percent < last.percent || doc->current < last.current || (last.complete && !doc->complete)))
            log.faults.push_back("went back: percent " + std::to_string(last.percent) + " -> " +
                                 std::to_string(doc->percent) + ", current " + std::to_string(last.current) +
                                 " -> " + std::to_string(doc->current));
          if (doc->percent < 0 || doc->percent > 100) log.faults.push_back("percent " + std::to_string(doc->percent));
          last = *doc;
          seen = true;
        } else {
          log.faults.push_back("query answered " + std::to_string(r.status) + ": " + r.body);
          return;
        }
        if (finishing && seen && last.complete) break;
        std::this_thread::sleep_for(kPollEvery);
      }
      log.lastPercent = last.percent;
    });
  }

  for (auto& t : uploaders) t.join();
  const auto uploadMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  for (auto& t : pollers) t.join();

  int answered = 0, notYet = 0;
  for (std::size_t p = 0; p < kPollers; ++p) {
    answered += logs[p].answered;
    notYet += logs[p].notYet;
    for (const auto& f : logs[p].faults) ADD_FAILURE() << "poller " << p << ": " << f;
    EXPECT_EQ(logs[p].lastPercent, 100) << "poller " << p;
  }
  int identical = 0;
  for (std::size_t i = 0; i < kUploads; ++i) {
    EXPECT_EQ(uploadFault[i], "") << "upload " << i;
    EXPECT_EQ(uploadStatus[i], 303) << "upload " << i;
    const auto stored = fileDigest(tree.path("load-" + std::to_string(i) + ".bin"));
    EXPECT_EQ(stored, sentDigest[i]) << "upload " << i << " not stored byte for byte";
    if (stored == sentDigest[i]) ++identical;
    const auto record = queryProgress(port, "load_" + std::to_string(i));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->complete);
    EXPECT_EQ(record->error, "");
    EXPECT_EQ(record->current, static_cast<std::int64_t>(kBytesPerUpload));
    EXPECT_EQ(record->total, static_cast<std::int64_t>(kBytesPerUpload));
  }
  for (const std::string& name : directoryNames(tree.path())) EXPECT_NE(name.front(), '.') << "left behind: " << name;

  const double mib = static_cast<double>(kUploads * kBytesPerUpload) / (1 << 20);
  std::cout << "[figure] concurrent uploads: " << kUploads << " x " << (kBytesPerUpload >> 20) << " MiB in " << uploadMs
            << " ms (" << static_cast<long>(mib * 1000.0 / static_cast<double>(uploadMs)) << " MiB/s) while "
            << kPollers << " clients polled every " << kPollEvery.count() << " ms: " << answered
            << " progress documents and " << notYet << " not-yet 404s answered, " << identical << "/" << kUploads
            << " files byte-identical\n";
  RecordProperty("polls_answered", answered);
  RecordProperty("upload_ms", static_cast<int>(uploadMs));
}

}  // namespace
}  // namespace mossgate::testing
