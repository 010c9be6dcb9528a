// An upload that runs the disk full: the served directory is a small tmpfs,
// the upload is larger than its free space. The upload must fail with the
// error page and a failed progress record, leave no hidden partial file and
// no lost space behind, keep an existing file of the same name whole, and
// the next small upload must succeed.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "reliability/reliability_support.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

using ::mossgate::testing::PrintTo;

constexpr std::uint64_t kDiskBytes = 8ull << 20;

struct DiskFullCase {
  std::string name;
  std::string fileName;          // the upload's file name
  std::uint64_t existingBytes;   // an existing file of that name first; 0: none
  std::uint64_t fillerBytes;     // taken from the disk before the upload
  std::uint64_t uploadBytes;
  friend void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }
};

std::uint64_t freeBytes(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return 0;
  return static_cast<std::uint64_t>(s.f_bfree) * s.f_frsize;
}

std::string patternBytes(std::uint64_t seed, std::uint64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  PatternStream p(seed);
  p.fill(out.data(), out.size());
  return out;
}

class DiskFullTest : public ::testing::TestWithParam<DiskFullCase> {
 protected:
  void SetUp() override {
    tree_.mkdir("served");
    served_ = tree_.path("served");
    const std::string options = "size=" + std::to_string(kDiskBytes) + ",mode=0755";
    if (::mount("tmpfs", served_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs at " << served_ << " (needs root with CAP_SYS_ADMIN): "
                   << std::strerror(errno);
    mounted_ = true;
    http::Settings s = fastSettings();
    s.readTimeout = 60s;
    s.writeTimeout = 60s;
    server_.start(s, appHandler(served_));
  }
  void TearDown() override {
    server_.stop();
    if (mounted_) ::umount2(served_.c_str(), MNT_DETACH);
  }

  TempTree tree_;
  std::string served_;
  bool mounted_ = false;
  TestServer server_;
};

TEST_P(DiskFullTest, FailedUploadLeavesNothingBehind) {
  const DiskFullCase& c = GetParam();
  const std::string existing = c.existingBytes ? patternBytes(7, c.existingBytes) : std::string{};
  if (c.existingBytes) tree_.write("served/" + c.fileName, existing);
  if (c.fillerBytes) tree_.write("served/filler.bin", patternBytes(8, c.fillerBytes));
  const auto namesBefore = directoryNames(served_);
  const std::uint64_t freeBefore = freeBytes(served_);
  ASSERT_GT(c.uploadBytes, freeBefore) << "the upload must not fit";

  const std::string id = "diskfull_" + c.name;
  const UploadRequest request = makeUploadRequest("/", id, c.fileName, c.uploadBytes);
  RawConnection conn(server_.port(), 60s);
  PatternStream pattern(11);
  const bool allSent = streamUpload(conn, request, c.uploadBytes, pattern);
  const RawResponse page = conn.readResponse();

  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("保存文件失败: "), std::string::npos) << page.body.substr(0, 2000);

  int progressStatus = 0;
  const auto record = queryProgress(server_.port(), id, &progressStatus);
  ASSERT_TRUE(record) << "progress query answered " << progressStatus;
  EXPECT_TRUE(record->complete);
  EXPECT_EQ(record->error.rfind("保存文件失败: ", 0), 0u) << record->error;
  EXPECT_NE(record->error.find("no space left on device"), std::string::npos) << record->error;
  EXPECT_NE(page.body.find(htmlEscaped(record->error)), std::string::npos)
      << "the page does not show the record's error " << record->error;
  EXPECT_LT(record->percent, 100);

  // Nothing new in the directory: no hidden partial file, no file under the final name.
  EXPECT_EQ(directoryNames(served_), namesBefore);
  if (c.existingBytes) {
    EXPECT_EQ(readFileBytes(served_ + "/" + c.fileName), existing) << "the existing file was changed";
  }
  const std::uint64_t freeAfter = freeBytes(served_);
  EXPECT_EQ(freeAfter, freeBefore) << "space still taken after the failed upload";

  std::cout << "[figure] disk full (" << c.name << "): tmpfs " << kDiskBytes << " B, free before "
            << freeBefore << " B, upload " << c.uploadBytes << " B, all request bytes taken: "
            << (allSent ? "yes" : "no") << ", bytes counted before the failure " << record->current
            << ", status " << page.status << ", error \"" << record->error << "\", free after "
            << freeAfter << " B, bytes lost " << (freeBefore > freeAfter ? freeBefore - freeAfter : 0) << "\n";
  RecordProperty("bytes_lost", std::to_string(freeBefore > freeAfter ? freeBefore - freeAfter : 0));

  // The disk is usable again at once.
  const std::string small = patternBytes(12, 4096);
  const RawResponse next =
      rawExchange(server_.port(), uploadRequestBytes("/", id + "_next", "after.bin", small));
  EXPECT_EQ(next.status, 303) << next.body.substr(0, 2000);
  EXPECT_EQ(readFileBytes(served_ + "/after.bin"), small);
  const auto nextRecord = queryProgress(server_.port(), id + "_next");
  ASSERT_TRUE(nextRecord);
  EXPECT_TRUE(nextRecord->complete);
  EXPECT_EQ(nextRecord->error, "");
  EXPECT_EQ(nextRecord->current, 4096);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, DiskFullTest,
    ::testing::Values(DiskFullCase{"NewName", "fresh.bin", 0, 0, 12ull << 20},
                      DiskFullCase{"ExistingNameKept", "report.bin", 256 * 1024, 0, 12ull << 20},
                      DiskFullCase{"AlmostFullDisk", "late.bin", 64 * 1024, 7ull << 20, 2ull << 20}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::testing
