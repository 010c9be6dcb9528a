// The built program as a user runs it: its console output byte for byte, its
// exit status, and that it serves where the banner says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/arguments.h"
#include "support/build_paths.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::chrono_literals;
using testing::TempTree;

const std::string kUnknownTail = "使用 -h 或 --help 查看帮助信息\n";
const std::string kFallback = "将使用当前工作目录替代\n";
const std::regex kDatedLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n$)");

struct Launch {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment besides PATH (and HTTP_HOSTS=t)
  std::string cwd;                         // empty: the test's own
  bool removeCwd = false;                  // remove cwd once the program stands in it
  std::optional<rlimit> descriptorLimit{};  // RLIMIT_NOFILE set before exec
};

// A running copy of the program with its standard output and error on pipes.
class Program {
 public:
  explicit Program(const Launch& launch) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argStore{testing::builtProgram()};
    argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> envStore{"PATH=/usr/bin:/bin"};
    // The tests' requests name the made-up host "t"; a launch may say otherwise.
    if (!launch.env.contains("HTTP_HOSTS")) envStore.emplace_back(testing::kTestHostsSetting);
    for (const auto& [k, v] : launch.env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    for (auto& e : envStore) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) std::_Exit(126);
      if (launch.removeCwd && ::rmdir(launch.cwd.c_str()) != 0) std::_Exit(126);
      if (launch.descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &*launch.descriptorLimit) != 0) std::_Exit(126);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(testing::builtProgram(), argv.data(), envp.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads until standard output holds `lines` newlines, both pipes close, or
  // the time-out passes. True when the lines arrived.
  bool readStdoutLines(int lines, std::chrono::milliseconds timeout = 10s) {
    return pump(std::chrono::steady_clock::now() + timeout,
                [&] { return std::count(out_.begin(), out_.end(), '\n') >= lines; });
  }

  // Waits for the exit (killing the program after the time-out); the exit
  // status, or nothing when it was killed by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pump(deadline, [] { return false; });
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the program did not end in time";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = st;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // True while the program has not ended.
  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = st;
    return false;
  }

  // Stops a program that serves; it has no orderly end of its own.
  void stop() {
    if (!status_) ::kill(pid_, SIGTERM);
    wait(5s);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  template <typename Done>
  bool pump(std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
      pollfd fds[2];
      nfds_t n = 0;
      if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
      if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
      if (n == 0) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (::poll(fds, n, static_cast<int>(left.count())) <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const bool isOut = fds[i].fd == outFd_;
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else {
          ::close(fds[i].fd);
          (isOut ? outFd_ : errFd_) = -1;
        }
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

std::string banner(std::int64_t port, const std::string& dir, const std::string& host) {
  return "HTTP服务已启动\xEF\xBC\x8C端口: " + std::to_string(port) + "\n服务目录: '" + dir + "'\n访问地址: http://" +
         host + ":" + std::to_string(port) + "/\n按 Ctrl+C 停止服务\n";
}

// The host of the banner's access line: "localhost" or dotted IPv4.
std::string bannerHost(const std::string& out) {
  static const std::regex line(R"(访问地址: http://([^:/]+):)");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return "";
  return m[1];
}

// A TCP port that was free a moment ago, and a listener that keeps one taken.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot take a port";
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// One GET on a fresh connection once the program listens.
testing::RawResponse fetch(unsigned short port, std::string_view path) {
  if (!testing::waitForListener(port)) ADD_FAILURE() << "nothing listens on port " << port;
  return testing::rawExchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------- ends at once

struct EndCase {
  std::string_view name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

class EndsAtOnceTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndsAtOnceTest, PrintsAndExits) {
  const auto& c = GetParam();
  Program program(Launch{c.args, {}, ""});
  EXPECT_EQ(program.wait(), c.status);
  EXPECT_EQ(program.out(), c.out);
  EXPECT_EQ(program.err(), "") << "nothing goes to standard error here";
}

const std::string kHelp(config::helpText());

INSTANTIATE_TEST_SUITE_P(
    All, EndsAtOnceTest,
    ::testing::Values(EndCase{"Help", {"-h"}, 0, kHelp}, EndCase{"HelpLong", {"--help"}, 0, kHelp},
                      EndCase{"HelpBeforeUnknown", {"-h", "-x"}, 0, kHelp},
                      EndCase{"HelpAfterOptions", {"-p", "1", "-d", "/nonexistent", "-h"}, 0, kHelp},
                      EndCase{"UnknownBeforeHelp", {"-x", "-h"}, 1, "未知选项: -x\n" + kUnknownTail},
                      EndCase{"JoinedValue", {"--port=8080"}, 1, "未知选项: --port=8080\n" + kUnknownTail},
                      EndCase{"EmptyArgument", {""}, 1, "未知选项: \n" + kUnknownTail},
                      EndCase{"Positional", {"-p", "1", "extra"}, 1, "未知选项: extra\n" + kUnknownTail}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HelpTest, TextIsSeventeenLinesNamedMossgate) {
  // Pinned apart from the program's own copy: the first and last lines.
  EXPECT_EQ(std::count(kHelp.begin(), kHelp.end(), '\n'), 17);
  EXPECT_EQ(kHelp.substr(0, kHelp.find('\n')), "mossgate文件服务器 - 提供目录浏览和文件上传功能");
  EXPECT_TRUE(kHelp.ends_with("  mossgate -p 8080 -d /home/data 使用8080端口和/home/data目录启动服务\n"));
}

// ---------------------------------------------------------------- serving

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("hello.txt", "hi");
    tree_.write("notes.txt", "n");
    tree_.mkdir("data");
    tree_.write("data/inner.txt", "inner");
  }
  TempTree tree_;
};

TEST_F(ServingTest, BannerThenServesOnThePort) {
  const unsigned short port = testing::freePort();
  Program program(Launch{{"-p", std::to_string(port), "-d", tree_.path() + "//./"}, {}, ""});
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  const std::string host = bannerHost(program.out());
  EXPECT_EQ(program.out(), banner(port, tree_.path(), host));
  in_addr parsed{};
  EXPECT_TRUE(host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &parsed) == 1) << host;

  const auto r = fetch(port, "/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");
  program.stop();
  EXPECT_EQ(program.err(), "");
}

// The soft descriptor limit of a stock login (1024) would cap the clients
// held; the program raises it to the hard limit before it listens, silently.
TEST_F(ServingTest, SoftDescriptorLimitRaisedToTheHardOne) {
  const unsigned short port = testing::freePort();
  Launch launch{{"-p", std::to_string(port), "-d", tree_.path()}, {}, ""};
  launch.descriptorLimit = rlimit{1024, 4096};
  Program program(launch);
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  ASSERT_EQ(fetch(port, "/hello.txt").status, 200);
  std::ifstream limits("/proc/" + std::to_string(program.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^Max open files\s+4096\s+4096\s)"))) << line;
  program.stop();
  EXPECT_EQ(program.err(), "");
}

// One GET naming host, on a fresh connection.
testing::RawResponse fetchNaming(unsigned short port, std::string_view path, std::string_view host) {
  return testing::rawExchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                                        "\r\nConnection: close\r\n\r\n");
}

// Without HTTP_HOSTS the program answers addresses, localhost and the
// machine's own names, and refuses any other name.
TEST_F(ServingTest, AnswersOnlyHostNamesOfItsOwn) {
  const unsigned short port = testing::freePort();
  Program program(Launch{{"-p", std::to_string(port), "-d", tree_.path()}, {{"HTTP_HOSTS", ""}}, ""});
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  ASSERT_TRUE(testing::waitForListener(port));
  char machine[256] = {};
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);

  for (const std::string& host : {std::string("127.0.0.1:") + std::to_string(port), std::string("[::1]"),
                                 std::string("localhost:") + std::to_string(port), std::string(machine),
                                 std::string(machine) + ".local", bannerHost(program.out())}) {
    const auto r = fetchNaming(port, "/hello.txt", host);
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "hi") << host;
  }
  for (const char* host : {"t", "rebind.attacker.example", "rebind.attacker.example:8000"}) {
    const auto r = fetchNaming(port, "/hello.txt", host);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "禁止访问\n") << host;
    EXPECT_EQ(r.header("Connection"), "close") << host;
  }
  EXPECT_EQ(fetchNaming(port, "/upload-progress?id=x", "evil.example").status, 403);
  // HTTP/1.0 without Host: answered as ever.
  EXPECT_EQ(testing::rawExchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n").body, "hi");
  program.stop();
  EXPECT_EQ(program.err(), "");
}

TEST_F(ServingTest, HostNamesListedByTheOwner) {
  const unsigned short port = testing::freePort();
  Program program(
      Launch{{"-p", std::to_string(port), "-d", tree_.path()}, {{"HTTP_HOSTS", " Files.Example.org , nas:9000,"}}, ""});
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  ASSERT_TRUE(testing::waitForListener(port));
  EXPECT_EQ(fetchNaming(port, "/hello.txt", "files.example.org:" + std::to_string(port)).body, "hi");
  EXPECT_EQ(fetchNaming(port, "/hello.txt", "NAS.").body, "hi");
  EXPECT_EQ(fetchNaming(port, "/hello.txt", "t").status, 403);
  EXPECT_EQ(fetchNaming(port, "/hello.txt", "example.org").status, 403);
  program.stop();
  // The help text has no word of it.
  EXPECT_EQ(kHelp.find("HTTP_HOSTS"), std::string::npos);
}

TEST_F(ServingTest, PortInUseBannerThenOneDatedLine) {
  PortHolder taken;
  Program program(Launch{{"-p", std::to_string(taken.port()), "-d", tree_.path()}, {}, ""});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.out(), banner(taken.port(), tree_.path(), bannerHost(program.out())));
  EXPECT_TRUE(std::regex_match(program.err(), kDatedLine)) << program.err();
  EXPECT_NE(program.err().find("address already in use"), std::string::npos) << program.err();
}

struct BadPortCase {
  std::string_view name;
  std::string port;
};

class UnusablePortTest : public ServingTest, public ::testing::WithParamInterface<BadPortCase> {};

TEST_P(UnusablePortTest, BannerAsGivenThenFatal) {
  const auto& c = GetParam();
  Program program(Launch{{"-p", c.port, "-d", tree_.path()}, {}, ""});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.out(), banner(std::stoll(c.port), tree_.path(), bannerHost(program.out())));
  EXPECT_TRUE(std::regex_match(program.err(), kDatedLine)) << program.err();
}

INSTANTIATE_TEST_SUITE_P(All, UnusablePortTest,
                         ::testing::Values(BadPortCase{"Negative", "-1"}, BadPortCase{"AboveRange", "65536"},
                                           BadPortCase{"Huge", "9223372036854775807"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServingTest, PortZeroServesWhileBannerSaysZero) {
  Program program(Launch{{"-p", "0", "-d", tree_.path()}, {}, ""});
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  EXPECT_EQ(program.out(), banner(0, tree_.path(), bannerHost(program.out())));
  // Still running a moment later: listening did not fail.
  EXPECT_FALSE(program.readStdoutLines(5, 300ms));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.err(), "");
  program.stop();
}

struct EnvCase {
  std::string_view name;
  std::map<std::string, std::string> env;  // "{port}", "{other}" and "{root}" are filled in
  std::vector<std::string> args;
  std::string_view wantPort;   // "{port}" or a number
  std::string_view wantDir;
};

class EnvironmentTest : public ServingTest, public ::testing::WithParamInterface<EnvCase> {};

std::string fill(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out(text);
  for (const auto& [key, value] : values) {
    for (std::size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), value);
  }
  return out;
}

TEST_P(EnvironmentTest, SettingsReachTheBanner) {
  const auto& c = GetParam();
  const unsigned short port = testing::freePort();
  const std::map<std::string, std::string> values = {
      {"{port}", std::to_string(port)}, {"{other}", std::to_string(port == 65535 ? 65534 : port + 1)},
      {"{root}", tree_.path()}};
  Launch launch{{}, {}, tree_.path()};
  for (const auto& [k, v] : c.env) launch.env[k] = fill(v, values);
  launch.env["PWD"] = tree_.path();
  for (const auto& a : c.args) launch.args.push_back(fill(a, values));

  Program program(launch);
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  const std::string wantPort = fill(c.wantPort, values);
  EXPECT_EQ(program.out(), banner(std::stoll(wantPort), fill(c.wantDir, values), bannerHost(program.out())));
  if (wantPort == std::to_string(port)) {
    const auto r = fetch(port, c.wantDir.ends_with("/data") ? "/inner.txt" : "/data/inner.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "inner");
  }
  program.stop();
}

INSTANTIATE_TEST_SUITE_P(
    All, EnvironmentTest,
    ::testing::Values(
        EnvCase{"PortFromEnvironment", {{"HTTP_PORT", "{port}"}}, {}, "{port}", "{root}"},
        EnvCase{"CommandLineBeatsEnvironment", {{"HTTP_PORT", "{other}"}}, {"-p", "{port}"}, "{port}", "{root}"},
        EnvCase{"BadEnvironmentPortIgnored", {{"HTTP_PORT", "x{port}"}}, {"-p", "{port}"}, "{port}", "{root}"},
        EnvCase{"DirectoryFromEnvironment", {{"HTTP_PORT", "{port}"}, {"HTTP_DIR", "{root}/data"}}, {}, "{port}",
                "{root}/data"},
        EnvCase{"RelativeDirectoryAgainstWorkingDirectory", {{"HTTP_PORT", "{port}"}}, {"-d", "data/"}, "{port}",
                "{root}/data"},
        EnvCase{"EmptyDirectoryMeansWorkingDirectory", {{"HTTP_DIR", "{root}/data"}}, {"-d", "", "-p", "{port}"},
                "{port}", "{root}"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServingTest, UnparsablePortFromEnvironmentKeepsDefault) {
  Program program(Launch{{"-d", tree_.path()}, {{"HTTP_PORT", "80 80"}}, ""});
  // Only the banner is looked at: port 8000 may be anyone's on this machine.
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  EXPECT_EQ(program.out(), banner(8000, tree_.path(), bannerHost(program.out())));
  program.stop();
}

struct FallbackCase {
  std::string_view name;
  std::string_view directory;  // "{root}" is filled in
  std::string_view warning;
};

class FallbackTest : public ServingTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, WarnsThenServesWorkingDirectory) {
  const auto& c = GetParam();
  const unsigned short port = testing::freePort();
  const std::map<std::string, std::string> values = {{"{root}", tree_.path()}};
  Program program(Launch{{"-p", std::to_string(port), "-d", fill(c.directory, values)},
                         {{"PWD", tree_.path("data")}},
                         tree_.path("data")});
  ASSERT_TRUE(program.readStdoutLines(6)) << program.out() << program.err();
  const std::string want = fill(c.warning, values) + kFallback;
  EXPECT_EQ(program.out().substr(0, want.size()), want);
  EXPECT_EQ(program.out().substr(want.size()), banner(port, tree_.path("data"), bannerHost(program.out())));
  const auto r = fetch(port, "/inner.txt");
  EXPECT_EQ(r.body, "inner");
  program.stop();
}

INSTANTIATE_TEST_SUITE_P(
    All, FallbackTest,
    ::testing::Values(FallbackCase{"Missing", "{root}/missing", "警告: 服务目录不存在: {root}/missing\n"},
                      FallbackCase{"RegularFile", "{root}/notes.txt", "警告: 指定路径不是目录: {root}/notes.txt\n"},
                      FallbackCase{"ThroughAFile", "{root}/notes.txt/x",
                                   "警告: 访问目录时出错: {root}/notes.txt/x - stat {root}/notes.txt/x: not a "
                                   "directory\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServingTest, WorkingDirectoryReachedThroughLinkKeepsItsLogicalPath) {
  tree_.symlink(tree_.path("data"), "alias");
  const unsigned short port = testing::freePort();
  Program program(Launch{{"-p", std::to_string(port)}, {{"PWD", tree_.path("alias")}}, tree_.path("alias")});
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  EXPECT_EQ(program.out(), banner(port, tree_.path("alias"), bannerHost(program.out())));
  program.stop();
}

TEST_F(ServingTest, LostWorkingDirectoryEndsTheProcess) {
  tree_.mkdir("gone");
  const std::string gone = tree_.path("gone");
  // The program starts inside gone/, removed just before the start.
  Program program(Launch{{"-d", "data"}, {{"PWD", gone}}, gone, /*removeCwd=*/true});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.out(), "警告: 无法获取绝对路径: data - getwd: no such file or directory\n");
  EXPECT_TRUE(std::regex_match(program.err(), kDatedLine)) << program.err();
  EXPECT_TRUE(program.err().ends_with(" 无法获取当前工作目录: getwd: no such file or directory\n")) << program.err();
}

TEST_F(ServingTest, LostWorkingDirectoryDoesNotMatterForAbsolutePath) {
  tree_.mkdir("gone");
  const std::string gone = tree_.path("gone");
  const unsigned short port = testing::freePort();
  Program program(
      Launch{{"-d", tree_.path("data"), "-p", std::to_string(port)}, {{"PWD", gone}}, gone, /*removeCwd=*/true});
  ASSERT_TRUE(program.readStdoutLines(4)) << program.out() << program.err();
  EXPECT_EQ(program.out(), banner(port, tree_.path("data"), bannerHost(program.out())));
  program.stop();
}

}  // namespace
}  // namespace mossgate
