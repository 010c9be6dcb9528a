#include "server/memory_trim.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/descriptor_limit.h"
#include "support/case_printer.h"
#include "support/sanitized.h"

namespace mossgate::server {
namespace {

using ::mossgate::testing::PrintTo;

// A heap whose figures the test sets; a trim turns free bytes into nothing
// unless the test says the allocator keeps them counted (as glibc does for
// the pages it hands back from the middle of its arenas).
struct FakeHeap {
  HeapUse use;
  bool trimKeepsFigures = false;
  int trims = 0;
  MemoryTrimmer trimmer(TrimSettings settings = {1ms, 100}) {
    return MemoryTrimmer(
        settings, [this] { return use; },
        [this] {
          ++trims;
          if (!trimKeepsFigures) use.free = 0;
        });
  }
};

struct LookCase {
  std::string name;
  HeapUse use;
  bool trims;
};
class TrimDecisionTest : public ::testing::TestWithParam<LookCase> {};

TEST_P(TrimDecisionTest, Decides) {
  FakeHeap heap{GetParam().use};
  auto trimmer = heap.trimmer();
  EXPECT_EQ(trimmer.look(), GetParam().trims);
  EXPECT_EQ(heap.trims, GetParam().trims ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, TrimDecisionTest,
    ::testing::Values(LookCase{"MostlyFreeAfterABurst", {10, 1000}, true},
                      LookCase{"LittleFreeIsLeftAlone", {10, 99}, false},
                      LookCase{"AtTheThreshold", {10, 100}, true},
                      LookCase{"BusyHeapIsLeftAlone", {5000, 1000}, false},
                      LookCase{"HalfFreeIsLeftAlone", {1000, 1000}, false}),
    [](const auto& p) { return p.param.name; });

TEST(MemoryTrimmerTest, AnIdleHeapIsTrimmedOnceNotOnEveryLook) {
  FakeHeap heap{{10, 1000}, /*trimKeepsFigures=*/true};
  auto trimmer = heap.trimmer();
  EXPECT_TRUE(trimmer.look());
  EXPECT_FALSE(trimmer.look());
  EXPECT_FALSE(trimmer.look());
  EXPECT_EQ(heap.trims, 1);
  // A new burst came and went: the heap changed, so it is trimmed again.
  heap.use = {12, 3000};
  EXPECT_TRUE(trimmer.look());
  EXPECT_EQ(heap.trims, 2);
}

// The real allocator: many small blocks freed leave free heap that a look
// finds and trims; the default probe reads the process's own figures.
TEST(MemoryTrimmerTest, TheProcessHeapAfterABurst) {
  if (::mossgate::testing::kSanitized) GTEST_SKIP() << "AddressSanitizer's allocator reports no glibc heap figures";
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 20000; ++i) blocks.push_back(std::make_unique<char[]>(1024));
  blocks.erase(blocks.begin(), blocks.end() - 1);  // the last one pins the top of the heap
  int trims = 0;
  MemoryTrimmer trimmer({1ms, 1 << 20}, {}, [&] { ++trims; });
  EXPECT_TRUE(trimmer.look());
  EXPECT_EQ(trims, 1);
}

TEST(DescriptorLimitTest, SoftLimitRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  rlimit lowered{256, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const rlim_t raised = raiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, raised);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  if (saved.rlim_max != RLIM_INFINITY) EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  else EXPECT_GT(now.rlim_cur, 256u);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace mossgate::server
