// File calls: the result convention, the refusal of NUL bytes, and the
// wording of a failure ("open /x: permission denied").
#include "base/sys_file.h"
#include "support/case_printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct DescribeCase {
  std::string_view name;
  int err;
  std::string_view op;
  std::string path, want;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, WordsAsMessagesShowIt) {
  const auto& c = GetParam();
  EXPECT_EQ(describe({errnoCode(c.err), c.op, c.path}), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, DescribeTest,
    ::testing::Values(DescribeCase{"Open", EACCES, "open", "/srv/a.txt", "open /srv/a.txt: permission denied"},
                      DescribeCase{"Stat", ENOENT, "stat", "/x", "stat /x: no such file or directory"},
                      DescribeCase{"RenamePair", EXDEV, "rename", "/a /b", "rename /a /b: invalid cross-device link"},
                      DescribeCase{"Directory", EISDIR, "open", "/d", "open /d: is a directory"},
                      DescribeCase{"Chinese", ENOENT, "stat", "/文件", "stat /文件: no such file or directory"},
                      DescribeCase{"NoPath", ENOENT, "getwd", "", "getwd: no such file or directory"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Describe, GenericCategoryReadsLikeErrno) {
  EXPECT_EQ(describe({make_error_code(boost::system::errc::permission_denied), "open", "/p"}),
            "open /p: permission denied");
}

class SysFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mossgate-sysfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    (void)removePath(dir_ + "/b");
    (void)removePath(dir_ + "/a");
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(SysFileTest, OpenStatRenameRemove) {
  auto created = openPath(dir_ + "/a", O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_GE(created->get(), 0);
  EXPECT_NE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(created->close());
  EXPECT_EQ(created->get(), -1);
  EXPECT_TRUE(created->close());  // closing an empty one succeeds

  const auto again = openPath(dir_ + "/a", O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), boost::system::errc::file_exists);

  const auto st = statPath(dir_ + "/a", Links::Follow);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));

  EXPECT_TRUE(renamePath(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(statPath(dir_ + "/a", Links::NoFollow).error(), boost::system::errc::no_such_file_or_directory);
  EXPECT_TRUE(removePath(dir_ + "/b"));
  EXPECT_EQ(removePath(dir_ + "/b").error(), boost::system::errc::no_such_file_or_directory);
}

TEST_F(SysFileTest, NulInPathIsInvalidNeverCut) {
  // dir_ exists, so a call cut at the NUL would succeed on it.
  const std::string withNul = dir_ + std::string("\0/a", 3);
  EXPECT_EQ(statPath(withNul, Links::Follow).error(), boost::system::errc::invalid_argument);
  EXPECT_EQ(openPath(withNul, O_RDONLY).error(), boost::system::errc::invalid_argument);
  EXPECT_EQ(removePath(withNul).error(), boost::system::errc::invalid_argument);
  EXPECT_EQ(renamePath(withNul, dir_ + "/b").error(), boost::system::errc::invalid_argument);
  EXPECT_EQ(renamePath(dir_ + "/b", withNul).error(), boost::system::errc::invalid_argument);
}

TEST_F(SysFileTest, DescriptorClosesOnMoveAssign) {
  auto first = openPath(dir_, O_RDONLY | O_DIRECTORY);
  auto second = openPath(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(first && second);
  const int old = first->get();
  *first = std::move(*second);
  EXPECT_EQ(second->get(), -1);
  EXPECT_EQ(::fcntl(old, F_GETFD), -1);  // the descriptor it held was closed
}

}  // namespace
}  // namespace mossgate::base
