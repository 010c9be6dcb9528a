// The progress registry under a flood of fresh, long progress IDs from one
// client: the program's memory stays under the registry's bound (16 MiB of
// texts) instead of growing with every ID for an hour, and the newest uploads
// are still the ones whose progress can be asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

constexpr int kFreshIdUploads = 1000;
constexpr std::size_t kIdBytes = 64 * 1024;  // 64 MiB of IDs in all, four times the bound
constexpr long kTextBoundKiB = 16 * 1024;
constexpr long kSlackKiB = 12 * 1024;         // records, maps, allocator rounding

std::string progressId(int i) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "id%05d-", i);
  return prefix + std::string(kIdBytes - 8, 'x');
}

TEST(ProgressRegistryBound, FreshLongIdsKeepMemoryBoundedAndNewestVisible) {
  TempTree tree;
  tree.mkdir("served");
  tree.mkdir("logs");
  ChildServer child;
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs")}), "");
  const unsigned short port = child.port();

  // One upload first, so that what lives for the whole process is in place.
  ASSERT_EQ(rawExchange(port, uploadRequestBytes("/", "warm", "f.txt", "w")).status, 303);
  const long before = residentKiB(child.pid());

  {
    RawConnection conn(port, 10s);
    for (int i = 0; i < kFreshIdUploads; ++i) {
      ASSERT_TRUE(conn.send(uploadRequestBytes("/", progressId(i), "f.txt", "upload " + std::to_string(i))));
      const RawResponse r = conn.readResponse();
      ASSERT_EQ(r.status, 303) << "upload " << i << ": " << r.raw.substr(0, 200);
    }
  }
  const long after = residentKiB(child.pid());
  EXPECT_EQ(readFileBytes(tree.path("served/f.txt")), "upload " + std::to_string(kFreshIdUploads - 1));

  // The newest hundred (6.4 MiB of IDs) are all there, complete; the oldest went.
  int newestVisible = 0;
  for (int i = kFreshIdUploads - 100; i < kFreshIdUploads; ++i) {
    const auto doc = queryProgress(port, progressId(i));
    if (doc && doc->complete && doc->percent == 100 && doc->filename == "f.txt") ++newestVisible;
  }
  int status = 0;
  EXPECT_FALSE(queryProgress(port, progressId(0), &status));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(newestVisible, 100);
  if (!kSanitized) {
    EXPECT_LE(after - before, kTextBoundKiB + kSlackKiB)
        << "VmRSS " << before << " KiB -> " << after << " KiB after " << kFreshIdUploads << " IDs of " << kIdBytes
        << " bytes";
  }
  EXPECT_EQ(child.standardError(), "");

  std::cout << "[figure] progress registry: " << kFreshIdUploads << " uploads with fresh IDs of " << kIdBytes / 1024
            << " KiB (" << kFreshIdUploads * kIdBytes / (1024 * 1024) << " MiB of IDs): program VmRSS " << before
            << " KiB -> " << after << " KiB (+" << (after - before) / 1024
            << " MiB); the newest 100 visible, the oldest gone\n";
  RecordProperty("growth_kib", static_cast<int>(after - before));
}

}  // namespace
}  // namespace mossgate::testing
