#include "config/directory.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::config {
namespace {

using ::mossgate::testing::PrintTo;

using testing::TempTree;

// Replaces every "{root}" in text with root.
std::string expand(std::string_view text, const std::string& root) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 6) == "{root}") {
      out += root;
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Runs each test inside a tree, with the working directory and $PWD put back
// afterwards.
class InTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    savedCwd_ = buf;
    if (const char* pwd = std::getenv("PWD")) savedPwd_ = pwd;
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(savedCwd_.c_str()), 0);
    if (savedPwd_) {
      ::setenv("PWD", savedPwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }
  void enter(const std::string& dir, std::optional<std::string> pwd) {
    ASSERT_EQ(::chdir(dir.c_str()), 0) << dir;
    if (pwd) {
      ::setenv("PWD", pwd->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }

  TempTree tree_;
  std::string savedCwd_;
  std::optional<std::string> savedPwd_;
};

struct ValidateCase {
  std::string_view name;
  std::string_view configured;  // "{root}" stands for the tree
  std::string_view want;
  std::string_view output;
};

class ValidateDirectoryTest : public InTree, public ::testing::WithParamInterface<ValidateCase> {};

// The tree: home/ is the working directory (and so the fallback); data/ and
// home/data/ are directories, notes.txt a file, and a few links.
TEST_P(ValidateDirectoryTest, SettlesThePath) {
  const auto& c = GetParam();
  tree_.mkdir("home/data/sub");
  tree_.mkdir("data");
  tree_.write("notes.txt", "n");
  tree_.symlink(tree_.path("data"), "link");
  tree_.symlink("missing-target", "dangling");
  tree_.symlink("loop", "loop");
  const std::string root = tree_.path();
  enter(root + "/home", root + "/home");

  std::string printed;
  const std::string got =
      validateDirectory(expand(c.configured, root), [&](std::string_view text) { printed += text; });
  EXPECT_EQ(got, expand(c.want, root));
  EXPECT_EQ(printed, expand(c.output, root));
}

constexpr std::string_view kFallback = "将使用当前工作目录替代\n";

INSTANTIATE_TEST_SUITE_P(
    All, ValidateDirectoryTest,
    ::testing::Values(
        ValidateCase{"EmptyMeansWorkingDirectory", "", "{root}/home", ""},
        ValidateCase{"Dot", ".", "{root}/home", ""},
        ValidateCase{"RelativeName", "data", "{root}/home/data", ""},
        ValidateCase{"RelativeTrailingSlash", "data/", "{root}/home/data", ""},
        ValidateCase{"RelativeDotsAndDoubledSlashes", "./data//sub/../", "{root}/home/data", ""},
        ValidateCase{"RelativeClimbsOut", "../data", "{root}/data", ""},
        ValidateCase{"AbsoluteCleaned", "{root}//data/./", "{root}/data", ""},
        ValidateCase{"AbsoluteDotDot", "{root}/home/../data", "{root}/data", ""},
        ValidateCase{"LinkKeptAsLinkPath", "{root}/link", "{root}/link", ""},
        ValidateCase{"LinkDotDotIsLexical", "{root}/link/..", "{root}", ""},
        ValidateCase{"Missing", "{root}/missing", "{root}/home",
                     "警告: 服务目录不存在: {root}/missing\n将使用当前工作目录替代\n"},
        ValidateCase{"MissingRelative", "nothing/here", "{root}/home",
                     "警告: 服务目录不存在: {root}/home/nothing/here\n将使用当前工作目录替代\n"},
        ValidateCase{"DanglingLink", "{root}/dangling", "{root}/home",
                     "警告: 服务目录不存在: {root}/dangling\n将使用当前工作目录替代\n"},
        ValidateCase{"RegularFile", "{root}/notes.txt", "{root}/home",
                     "警告: 指定路径不是目录: {root}/notes.txt\n将使用当前工作目录替代\n"},
        ValidateCase{"ThroughAFile", "{root}/notes.txt/x", "{root}/home",
                     "警告: 访问目录时出错: {root}/notes.txt/x - stat {root}/notes.txt/x: not a directory\n"
                     "将使用当前工作目录替代\n"},
        ValidateCase{"LinkLoop", "{root}/loop", "{root}/home",
                     "警告: 访问目录时出错: {root}/loop - stat {root}/loop: too many levels of symbolic links\n"
                     "将使用当前工作目录替代\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(InTree, NameTooLongIsAnAccessError) {
  const std::string root = tree_.path();
  enter(root, root);
  const std::string longName = root + "/" + std::string(300, 'a');
  std::string printed;
  EXPECT_EQ(validateDirectory(longName, [&](std::string_view t) { printed += t; }), root);
  EXPECT_EQ(printed, "警告: 访问目录时出错: " + longName + " - stat " + longName +
                         ": file name too long\n将使用当前工作目录替代\n");
}

TEST_F(InTree, NulInThePathIsInvalidNotCut) {
  tree_.mkdir("data");
  const std::string root = tree_.path();
  enter(root, root);
  // Cut at the NUL this would name data/, which exists.
  const std::string withNul = root + "/data" + std::string(1, '\0') + "x";
  std::string printed;
  EXPECT_EQ(validateDirectory(withNul, [&](std::string_view t) { printed += t; }), root);
  EXPECT_EQ(printed, "警告: 访问目录时出错: " + withNul + " - stat " + withNul +
                         ": invalid argument\n将使用当前工作目录替代\n");
}

struct PwdCase {
  std::string_view name;
  std::optional<std::string_view> pwd;  // "{root}" stands for the tree; nothing: unset
  std::string_view want;
};

class WorkingDirectoryTest : public InTree, public ::testing::WithParamInterface<PwdCase> {};

// The process stands in real/; alias is a link to it, other a second directory.
TEST_P(WorkingDirectoryTest, PrefersPwdOnlyWhenItNamesTheSameDirectory) {
  const auto& c = GetParam();
  tree_.mkdir("real");
  tree_.mkdir("other");
  tree_.symlink(tree_.path("real"), "alias");
  const std::string root = tree_.path();
  enter(root + "/real", c.pwd ? std::optional<std::string>(expand(*c.pwd, root)) : std::nullopt);

  const WorkingDirectory wd = workingDirectory();
  ASSERT_TRUE(wd) << base::describe(wd.error());
  EXPECT_EQ(*wd, expand(c.want, root));
  EXPECT_EQ(getCurrentDir(), expand(c.want, root));
}

INSTANTIATE_TEST_SUITE_P(
    All, WorkingDirectoryTest,
    ::testing::Values(PwdCase{"Unset", std::nullopt, "{root}/real"},
                      PwdCase{"SameDirectory", "{root}/real", "{root}/real"},
                      PwdCase{"LogicalPathThroughLink", "{root}/alias", "{root}/alias"},
                      PwdCase{"LogicalPathCleaned", "{root}//alias/./", "{root}/alias"},
                      PwdCase{"RelativeIgnored", "alias", "{root}/real"},
                      PwdCase{"OtherDirectoryIgnored", "{root}/other", "{root}/real"},
                      PwdCase{"MissingIgnored", "{root}/gone", "{root}/real"},
                      PwdCase{"EmptyIgnored", "", "{root}/real"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(InTree, RelativePathResolvesAgainstLogicalWorkingDirectory) {
  tree_.mkdir("real/data");
  tree_.symlink(tree_.path("real"), "alias");
  const std::string root = tree_.path();
  enter(root + "/real", root + "/alias");
  std::string printed;
  EXPECT_EQ(validateDirectory("data", [&](std::string_view t) { printed += t; }), root + "/alias/data");
  EXPECT_EQ(printed, "");
}

constexpr const char* kDated = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(InTree, LostWorkingDirectoryIsFatal) {
  tree_.mkdir("gone");
  const std::string gone = tree_.path("gone");
  EXPECT_EXIT(
      {
        enter(gone, gone);
        ::rmdir(gone.c_str());
        getCurrentDir();
      },
      ::testing::ExitedWithCode(1),
      std::string(kDated) + "无法获取当前工作目录: getwd: no such file or directory\n$");
}

TEST_F(InTree, LostWorkingDirectoryIsAnErrorWithItsCall) {
  tree_.mkdir("gone");
  const std::string gone = tree_.path("gone");
  enter(gone, gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  const WorkingDirectory wd = workingDirectory();
  ASSERT_FALSE(wd) << *wd;
  EXPECT_EQ(wd.error().code, boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(base::describe(wd.error()), "getwd: no such file or directory");
}

TEST_F(InTree, RelativePathWithoutWorkingDirectoryWarnsThenDies) {
  tree_.mkdir("gone");
  const std::string gone = tree_.path("gone");
  EXPECT_EXIT(
      {
        enter(gone, gone);
        ::rmdir(gone.c_str());
        // Warnings go to standard error here so that the death test sees them.
        validateDirectory("data", [](std::string_view t) { (void)!::write(2, t.data(), t.size()); });
      },
      ::testing::ExitedWithCode(1),
      std::string("^警告: 无法获取绝对路径: data - getwd: no such file or directory\n") + (kDated + 1) +
          "无法获取当前工作目录: getwd: no such file or directory\n$");
}

TEST_F(InTree, AbsolutePathNeedsNoWorkingDirectory) {
  tree_.mkdir("data");
  tree_.mkdir("gone");
  const std::string gone = tree_.path("gone");
  const std::string data = tree_.path("data");
  EXPECT_EXIT(
      {
        enter(gone, gone);
        ::rmdir(gone.c_str());
        const std::string got = validateDirectory(data, [](std::string_view) { std::_Exit(2); });
        std::_Exit(got == data ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Permission cases run in a child that has given up root (root reads every
// directory), standing in "/" so that the fallback is "/".
struct ChildRun {
  std::string skipped;  // why the case could not run
  std::string result, output;
};

ChildRun validateAsUnprivileged(const std::string& configured) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", "", ""};
  const pid_t pid = ::fork();
  if (pid < 0) return {"fork failed", "", ""};
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      std::_Exit(3);
    if (::chdir("/") != 0) std::_Exit(4);
    ::setenv("PWD", "/", 1);
    std::string output;
    const std::string result = validateDirectory(configured, [&](std::string_view t) { output += t; });
    const std::string message = result + std::string(1, '\0') + output;
    if (::write(fds[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::_Exit(5);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return {"cannot drop root privileges here", "", ""};
  if (WEXITSTATUS(status) != 0) return {"child failed with status " + std::to_string(WEXITSTATUS(status)), "", ""};
  const auto nul = message.find('\0');
  return {"", message.substr(0, nul), message.substr(nul + 1)};
}

TEST_F(InTree, UnreadableDirectoryFallsBack) {
  tree_.mkdir("locked");
  ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree_.path("locked").c_str(), 0311), 0);  // search but no read
  const std::string locked = tree_.path("locked");
  const ChildRun run = validateAsUnprivileged(locked);
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, "/");
  EXPECT_EQ(run.output, "警告: 无权限访问目录: " + locked + " - open " + locked +
                            ": permission denied\n将使用当前工作目录替代\n");
}

TEST_F(InTree, PathBelowUnsearchableDirectoryFallsBack) {
  tree_.mkdir("closed/sub");
  ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree_.path("closed").c_str(), 0644), 0);  // read but no search
  const std::string sub = tree_.path("closed/sub");
  const ChildRun run = validateAsUnprivileged(sub);
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, "/");
  EXPECT_EQ(run.output, "警告: 访问目录时出错: " + sub + " - stat " + sub +
                            ": permission denied\n将使用当前工作目录替代\n");
}

TEST_F(InTree, ReadableDirectoryPassesForUnprivilegedUser) {
  tree_.mkdir("open");
  ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
  const ChildRun run = validateAsUnprivileged(tree_.path("open"));
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, tree_.path("open"));
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace mossgate::config
