// Clients that leave in the middle: inside the request header, inside an
// upload's body, and while a download is being sent, each at a random byte,
// sometimes with a reset instead of an orderly close. Afterwards the
// server's descriptors and resident memory are back where they were, no
// partial upload stands under a final name, no hidden upload file is left,
// and the server still answers. The server is the program itself, so that
// its descriptors and memory are its own and not the test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

constexpr std::size_t kDownloadBytes = 8u << 20;
constexpr std::uint64_t kUploadBytes = 1u << 20;
constexpr long kMemoryToleranceKiB = 2048;

std::uint64_t seedFromEnvironment() {
  if (const char* s = std::getenv("MOSSGATE_RELIABILITY_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return 20261215;
}

enum class Cut { header, upload, download };

class ClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big(kDownloadBytes, '\0');
    PatternStream(3).fill(big.data(), big.size());
    tree_.write("served/big.bin", big);
    keep_ = std::string(64 * 1024, 'k');
    tree_.write("served/keep.bin", keep_);
    tree_.mkdir("logs");
    served_ = tree_.path("served");
    ASSERT_EQ(server_.start({served_, tree_.path("logs"), std::nullopt}), "");
  }

  // One client that leaves at a random point; returns what it tried.
  Cut leaveOnce(std::mt19937_64& rng, int index) {
    const Cut cut = static_cast<Cut>(index % 3);
    const bool reset = (rng() & 1) != 0;
    ClientSocket c(server_.port());
    if (!c.connected()) {
      ADD_FAILURE() << "connect failed at iteration " << index;
      return cut;
    }
    switch (cut) {
      case Cut::header: {
        const std::string request =
            "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-\r\nUser-Agent: reliability\r\nAccept: */*\r\n\r\n";
        const std::size_t at = rng() % (request.size() - 1);
        c.sendAll(std::string_view(request).substr(0, at));
        break;
      }
      case Cut::upload: {
        // A quarter of the uploads go to the name of an existing file.
        const std::string name = (rng() % 4 == 0) ? "keep.bin" : "cut-" + std::to_string(index) + ".bin";
        const UploadRequest r = makeUploadRequest("/", "gone_" + std::to_string(index), name, kUploadBytes);
        const std::uint64_t total = r.head.size() + r.preamble.size() + kUploadBytes + r.epilogue.size();
        const std::uint64_t at = rng() % (total - 1);
        std::string bytes = r.head + r.preamble;
        std::string content(kUploadBytes, '\0');
        PatternStream(static_cast<std::uint64_t>(index)).fill(content.data(), content.size());
        bytes += content;
        bytes += r.epilogue;
        c.sendAll(std::string_view(bytes).substr(0, static_cast<std::size_t>(at)));
        // Give the server a moment to take what was sent before leaving.
        c.receiveSome(1, std::chrono::milliseconds(rng() % 3));
        break;
      }
      case Cut::download: {
        c.sendAll("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::size_t want = rng() % kDownloadBytes;
        for (std::size_t got = 0; got < want;) {
          const auto piece = c.receiveSome(std::min<std::size_t>(want - got, 1 << 16), 5s);
          if (!piece || piece->empty()) break;
          got += piece->size();
        }
        break;
      }
    }
    c.close(reset);
    return cut;
  }

  int descriptors() { return descriptorCount(server_.pid()); }
  // The server's side of its connections, as the kernel sees them (states,
  // queues, timers): what a connection still held is waiting for.
  std::string serverSockets() {
    const std::string command = "ss -tanoi state all sport = :" + std::to_string(server_.port()) + " 2>&1";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) text += line;
      ::pclose(p);
    }
    return text;
  }
  bool settled(int atMost) {
    return eventually([&] { return descriptors() <= atMost; }, 15s);
  }

  TempTree tree_;
  std::string served_;
  std::string keep_;
  ChildServer server_;
};

TEST_F(ClientGoneTest, DescriptorsMemoryAndFilesRecover) {
  const std::uint64_t seed = seedFromEnvironment();
  std::cout << "[figure] client gone: seed " << seed << " (set MOSSGATE_RELIABILITY_SEED to repeat)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Warm-up: the first connections set up what lives as long as the server
  // (thread arenas, the MIME table, the page program).
  const int descriptorsAtStart = descriptors();
  for (int i = 0; i < 30; ++i) leaveOnce(rng, 1000 + i);
  ASSERT_TRUE(settled(descriptorsAtStart)) << "descriptors after the warm-up: " << descriptors()
                                           << ", at start " << descriptorsAtStart;
  const int descriptorsBefore = descriptors();
  const long memoryBefore = residentKiB(server_.pid());

  int counts[3] = {0, 0, 0};
  const auto started = std::chrono::steady_clock::now();
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) ++counts[static_cast<int>(leaveOnce(rng, i))];
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  const bool recovered = settled(descriptorsBefore);
  const int descriptorsAfter = descriptors();
  const long memoryAfter = residentKiB(server_.pid());
  std::cout << "[figure] client gone: " << kRounds << " clients left (" << counts[0] << " inside the header, "
            << counts[1] << " inside an upload, " << counts[2] << " inside a download) in " << took.count()
            << " ms; descriptors " << descriptorsBefore << " -> " << descriptorsAfter << "; VmRSS "
            << memoryBefore << " KiB -> " << memoryAfter << " KiB (tolerance " << kMemoryToleranceKiB << " KiB)\n";
  RecordProperty("descriptors_before", descriptorsBefore);
  RecordProperty("descriptors_after", descriptorsAfter);
  RecordProperty("rss_kib_before", static_cast<int>(memoryBefore));
  RecordProperty("rss_kib_after", static_cast<int>(memoryAfter));
  EXPECT_TRUE(recovered) << "descriptors still held: " << descriptorsAfter << " (before " << descriptorsBefore << ")\n"
                         << serverSockets();
  if (!kSanitized) {
    EXPECT_LE(memoryAfter, memoryBefore + kMemoryToleranceKiB);
  }

  // No partial upload under its final name, no hidden upload file, the
  // existing file whole.
  for (const std::string& name : directoryNames(served_)) {
    EXPECT_TRUE(name == "big.bin" || name == "keep.bin") << "left behind: " << name;
  }
  EXPECT_EQ(readFileBytes(served_ + "/keep.bin"), keep_);

  // Still serving.
  const RawResponse r = rawExchange(server_.port(), "GET /keep.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, keep_);
  EXPECT_TRUE(server_.running());
  EXPECT_EQ(server_.standardError(), "") << "the program reported failures";
}

// A cut upload's record ends failed, with the save failure, and no file
// stands under its name.
TEST_F(ClientGoneTest, CutUploadRecordFails) {
  const UploadRequest r = makeUploadRequest("/", "cut_record", "half.bin", kUploadBytes);
  {
    ClientSocket c(server_.port());
    ASSERT_TRUE(c.connected());
    std::string content(kUploadBytes / 2, 'h');
    ASSERT_TRUE(c.sendAll(r.head + r.preamble + content));
    ASSERT_TRUE(eventually(
        [&] {
          const auto p = queryProgress(server_.port(), "cut_record");
          return p && p->current == static_cast<std::int64_t>(content.size());
        },
        5s));
    c.close();
  }
  std::optional<ProgressDocument> record;
  ASSERT_TRUE(eventually(
      [&] {
        record = queryProgress(server_.port(), "cut_record");
        return record && record->complete;
      },
      5s));
  EXPECT_EQ(record->error.rfind("保存文件失败: ", 0), 0u) << record->error;
  EXPECT_EQ(record->current, static_cast<std::int64_t>(kUploadBytes / 2));
  EXPECT_LT(record->percent, 100);
  for (const std::string& name : directoryNames(served_)) {
    EXPECT_TRUE(name == "big.bin" || name == "keep.bin") << "left behind: " << name;
  }
}

}  // namespace
}  // namespace mossgate::testing
