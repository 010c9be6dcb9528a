// Which kept files are sent from their mapping: a small regular file that
// has been at rest for a moment, as this request's stat shows it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/io_context.hpp>

#include "browse/open_file_cache.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

struct MappingCase {
  std::string name;
  std::size_t size;
  std::time_t secondsSinceChange;  // the request's clock, after the file's last change
  bool mapped;
};

class OpenFileMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(OpenFileMapping, SmallFilesAtRestOnly) {
  const auto& c = GetParam();
  TempTree tree;
  std::string content(c.size, '\0');
  for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
  tree.write("f", content);
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("f").c_str(), &st), 0);
  asio::io_context ioc;
  auto& cache = browse::DescriptorCache::of(ioc.get_executor());
  const auto served = browse::openForServing(cache, tree.path("f"), st, ioc.get_executor());
  ASSERT_TRUE(served);
  const std::time_t changed = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  const auto bytes = served->mappedAtRest(changed + c.secondsSinceChange);
  if (!c.mapped) {
    EXPECT_TRUE(bytes.empty());
    return;
  }
  ASSERT_EQ(bytes.size(), c.size);
  EXPECT_TRUE(std::string(bytes.data(), bytes.size()) == content);
  // The cache's later hits hand out the same mapping.
  const auto again = browse::openForServing(cache, tree.path("f"), st, ioc.get_executor());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mappedAtRest(changed + c.secondsSinceChange).data(), bytes.data());
}

INSTANTIATE_TEST_SUITE_P(
    All, OpenFileMapping,
    ::testing::Values(MappingCase{"SmallAtRest", 4096, 3, true},
                      MappingCase{"SmallJustChanged", 4096, 0, false},
                      MappingCase{"SmallChangedASecondAgo", 4096, 1, false},
                      MappingCase{"LargestSmall", 16 * 1024, 3, true},
                      MappingCase{"TooLargeToMap", 16 * 1024 + 1, 3, false},
                      MappingCase{"Empty", 0, 3, false}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::testing
