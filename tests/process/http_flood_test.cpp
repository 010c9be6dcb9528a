// The built program under hostile framing: endless chunk lines and trailer
// sections sent on several connections must not grow the process beyond what
// its header limit allows per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/test_support.h"

namespace mossgate {
namespace {

using namespace std::chrono_literals;

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
long statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  return -1;
}

TEST(HttpFlood, ResidentMemoryStaysBoundedUnderEndlessFraming) {
  testing::TempTree tree;
  tree.write("a.txt", "hello");
  const unsigned short port = testing::freePort();
  std::vector<std::string> envStore = testing::programEnvironment();
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string portText = std::to_string(port);
    ::execle(testing::builtProgram(), testing::builtProgram(), "-p", portText.c_str(), "-d", tree.path().c_str(),
             nullptr, envp.data());
    std::_Exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::waitForListener(port));
  EXPECT_EQ(testing::rawExchange(port, "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n").body, "hello");
  const long before = statusBytes(pid, "VmRSS");

  // Each connection offers 48 MiB of one framing line that never ends.
  constexpr std::size_t kOffered = 48u << 20;
  const std::vector<std::string> prefixes = {
      "GET /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=",
      "GET /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: ",
      "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;",
  };
  std::vector<std::thread> clients;
  std::vector<std::size_t> sent(prefixes.size());
  std::vector<int> statuses(prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    clients.emplace_back([&, i] {
      testing::RawConnection conn(port, 20s);
      std::thread sender([&] {
        const std::string piece(64 * 1024, 'e');
        std::size_t n = conn.send(prefixes[i]) ? prefixes[i].size() : 0;
        while (n < kOffered && conn.send(piece)) n += piece.size();
        sent[i] = n;
      });
      statuses[i] = conn.readResponse().status;
      sender.join();
    });
  }
  for (auto& t : clients) t.join();
  const long after = statusBytes(pid, "VmRSS");
  const long peak = statusBytes(pid, "VmHWM");
  std::printf("mossgate resident: %ld KiB before, %ld KiB after, peak %ld KiB\n", before / 1024, after / 1024,
              peak / 1024);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_EQ(statuses[i], 400) << prefixes[i];
    EXPECT_LT(sent[i], kOffered) << "the server took the whole flood: " << prefixes[i];
  }
  // The header limit (1 MiB) per connection and the allocator's slack; the
  // unbounded buffer grew by the whole flood.
  EXPECT_LT(peak - before, 24L << 20);
  EXPECT_EQ(testing::rawExchange(port, "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n").body, "hello");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace mossgate
