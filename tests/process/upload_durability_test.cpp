// Uploads against the built program, seen from outside: the order of the
// calls that make an upload durable before it is reported stored (under
// strace), and what SIGTERM, SIGINT and SIGKILL during an upload leave in the
// served directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::durability_test {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::TempTree;

const testing::MultipartForm kDurabilityForm{"----durabilityBoundary7"};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The head of a multipart upload of one file, with the bytes that come
// before and after the file's content.
struct UploadFrame {
  std::string head, preamble, epilogue;
};
UploadFrame uploadFrame(std::string_view progressId, std::string_view fileName, std::size_t contentLength) {
  UploadFrame f;
  f.preamble = kDurabilityForm.filePartHead(fileName);
  f.epilogue = kDurabilityForm.ending();
  const std::size_t total = f.preamble.size() + contentLength + f.epilogue.size();
  f.head = testing::postHead("/?progressId=" + std::string(progressId), kDurabilityForm.contentType(), total,
                             testing::ConnectionHeader::Close);
  return f;
}

// The built program (optionally under a tracer) with its output thrown away.
class ServedProgram {
 public:
  ServedProgram(unsigned short port, const std::string& dir, std::vector<std::string> prefix = {},
                bool interruptIgnored = false) {
    std::vector<std::string> args = std::move(prefix);
    args.push_back(testing::builtProgram());
    for (const std::string& a : {std::string("-p"), std::to_string(port), std::string("-d"), dir}) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = testing::programEnvironment();
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (interruptIgnored) ::signal(SIGINT, SIG_IGN);
      ::execve(argv[0], argv.data(), envp.data());
      std::_Exit(127);
    }
  }
  ~ServedProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended, or nothing after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Bytes the progress document of id reports as received; -1 when none.
long long progressCurrent(unsigned short port, std::string_view id) {
  const RawResponse r = testing::rawExchange(
      port, "GET /upload-progress?id=" + std::string(id) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::smatch m;
  static const std::regex current(R"("current":(\d+))");
  if (r.status != 200 || !std::regex_search(r.body, m, current)) return -1;
  return std::stoll(m[1]);
}

// Whether dir's file system makes unnamed files (O_TMPFILE); where it does
// not, the program falls back to a named hidden file, which only a SIGKILL
// can leave behind.
bool makesUnnamedFiles(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------- signals

struct StopCase {
  std::string name;
  int signal;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};
class UploadStopSignalTest : public ::testing::TestWithParam<StopCase> {};

// An upload is under way, the old file of that name stands beside it; the
// program is stopped by a signal. Nothing of the upload is left, under any
// name, and the old file is whole. SIGTERM and SIGINT end the program within
// a few seconds, by that signal, as before.
TEST_P(UploadStopSignalTest, LeavesNoTemporaryAndTheOldFileWhole) {
  const StopCase& c = GetParam();
  TempTree tree;
  tree.write("big.bin", "old content");
  const bool unnamed = makesUnnamedFiles(tree.path());
  if (!unnamed && c.signal == SIGKILL)
    GTEST_SKIP() << tree.path() << " has no unnamed files (O_TMPFILE): a SIGKILL leaves the hidden upload file there";
  const unsigned short port = testing::freePort();
  ServedProgram program(port, tree.path());
  ASSERT_TRUE(testing::waitForListener(port, 10s));

  constexpr std::size_t kContent = 256u << 20;
  constexpr std::size_t kSent = 24u << 20;
  const UploadFrame f = uploadFrame("stop", "big.bin", kContent);
  RawConnection conn(port, 20s);
  ASSERT_TRUE(conn.send(f.head + f.preamble));
  const std::string chunk(1 << 20, 'u');
  for (std::size_t sent = 0; sent < kSent; sent += chunk.size()) ASSERT_TRUE(conn.send(chunk));

  // Wait until the program has taken most of what was sent.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  long long current = -1;
  while ((current = progressCurrent(port, "stop")) < static_cast<long long>(kSent / 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(current, static_cast<long long>(kSent / 2)) << "the upload did not get under way";
  // While the upload runs, nothing of it has a name in the directory.
  if (unnamed) {
    EXPECT_EQ(testing::directoryNames(tree.path()), std::vector<std::string>{"big.bin"});
  } else {
    EXPECT_EQ(testing::directoryNames(tree.path()).size(), 2u);
  }

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program.pid(), c.signal), 0);
  const auto status = program.wait(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  ASSERT_TRUE(status) << "the program did not end within 10 s of the signal";
  std::printf("[figure] %s during an upload of %lld bytes so far: ended in %lld ms\n", c.name.c_str(), current,
              static_cast<long long>(took.count()));
  EXPECT_TRUE(WIFSIGNALED(*status));
  if (WIFSIGNALED(*status)) {
    EXPECT_EQ(WTERMSIG(*status), c.signal);
  }
  EXPECT_LT(took, 5s);

  EXPECT_EQ(testing::directoryNames(tree.path()), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(slurp(tree.path("big.bin")), "old content");
}

INSTANTIATE_TEST_SUITE_P(All, UploadStopSignalTest,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                           StopCase{"SIGKILL", SIGKILL}),
                         [](const auto& p) { return std::string(p.param.name.substr(3)); });

// A program started with SIGINT ignored, as a script's background job is,
// keeps ignoring it; SIGTERM still stops it.
TEST(UploadStopSignal, InterruptIgnoredAtStartStaysIgnored) {
  TempTree tree;
  const unsigned short port = testing::freePort();
  ServedProgram program(port, tree.path(), {}, /*interruptIgnored=*/true);
  ASSERT_TRUE(testing::waitForListener(port, 10s));
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  EXPECT_FALSE(program.wait(300ms)) << "the program ended on an ignored SIGINT";
  EXPECT_TRUE(testing::canConnect(port));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const auto status = program.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// ---------------------------------------------------------------- order of calls

// Whether strace can trace a program here (containers often forbid ptrace).
std::string straceRefusal() {
  if (::access("/usr/bin/strace", X_OK) != 0) return "strace is not installed (/usr/bin/strace)";
  const int rc = std::system("/usr/bin/strace -f -qq -o /dev/null /bin/true >/dev/null 2>&1");
  if (rc != 0) return "strace cannot trace a program here (ptrace refused?)";
  return {};
}

// The program's pid: the tracer's only child.
pid_t tracedChild(pid_t tracer) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    pid_t child = 0;
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// One upload under strace: the file's data is synced, then it takes its name
// (rename), then the directory is synced, and only then is the 303 written.
TEST(UploadCallOrder, DataSyncedThenRenamedThenDirectorySyncedBeforeThe303) {
  if (const std::string refusal = straceRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  TempTree tree;
  tree.mkdir("served");
  const std::string served = tree.path("served");
  const std::string trace = tree.path("trace.txt");
  const unsigned short port = testing::freePort();
  ServedProgram tracer(port, served,
                       {"/usr/bin/strace", "-f", "-qq", "-y", "-s", "40", "-o", trace, "-e",
                        "trace=fdatasync,fsync,linkat,rename,renameat,renameat2,write,writev,sendto,sendmsg"});
  ASSERT_TRUE(testing::waitForListener(port, 20s));

  const std::string content = "stored for good\n";
  const UploadFrame f = uploadFrame("order", "doc.txt", content.size());
  const RawResponse r = testing::rawExchange(port, f.head + f.preamble + content + f.epilogue);
  ASSERT_EQ(r.status, 303) << r.raw;
  EXPECT_EQ(slurp(served + "/doc.txt"), content);

  const pid_t program = tracedChild(tracer.pid());
  ASSERT_GT(program, 0);
  ::kill(program, SIGTERM);
  ASSERT_TRUE(tracer.wait(20s)) << "strace did not end after the program";

  std::vector<std::string> lines;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const auto find = [&](auto predicate, std::size_t from = 0) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (predicate(lines[i])) return i;
    return std::nullopt;
  };
  const auto has = [](const std::string& line, std::string_view text) { return line.find(text) != std::string::npos; };
  const auto dataSync = find([&](const std::string& l) { return has(l, "fdatasync("); });
  const auto rename = find([&](const std::string& l) { return has(l, "rename") && has(l, "\"doc.txt\""); });
  const auto dirSync = find([&](const std::string& l) { return has(l, "fsync(") && has(l, "<" + served + ">)"); });
  const auto reply = find([&](const std::string& l) { return has(l, "HTTP/1.1 303"); });
  std::string shown;
  for (const auto& line : lines)
    if (has(line, "sync") || has(line, "rename") || has(line, "link") || has(line, "HTTP/1.1")) shown += line + "\n";
  ASSERT_TRUE(dataSync && rename && dirSync && reply) << shown;
  EXPECT_LT(*dataSync, *rename) << shown;
  EXPECT_LT(*rename, *dirSync) << shown;
  EXPECT_LT(*dirSync, *reply) << shown;
  // The data sync was of the upload's file, in the served directory.
  EXPECT_TRUE(has(lines[*dataSync], "<" + served + "/")) << lines[*dataSync];
  std::printf("[figure] upload calls in order:\n%s", shown.c_str());
}

}  // namespace
}  // namespace mossgate::durability_test
