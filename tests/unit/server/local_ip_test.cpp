/*
 * Checks which of the machine's own addresses getLocalIP reports for a given probe address, and
 * that asking leaves no socket open. A probe that can't be used must give "localhost". With the
 * default probe the answer depends on the machine, so only its form is checked.
 */
#include "server/local_ip.h"
#include "support/case_printer.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mossgate::server {
namespace {

using ::mossgate::testing::PrintTo;

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// only good for comparing two calls. Without /proc it is -1, which the caller's ASSERT_GT stops
// on.
int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

struct ProbeCase {
  std::string_view name;
  std::string probe;
  std::string_view want;
};

class GetLocalIPTest : public ::testing::TestWithParam<ProbeCase> {};

// Probes that need no network: loopback routes to itself; the broadcast
// address refuses a connect on a socket without SO_BROADCAST.
TEST_P(GetLocalIPTest, AnswersAndClosesItsSocket) {
  const auto& c = GetParam();
  const int before = openDescriptors();
  ASSERT_GT(before, 0);
  // Repeating the call turns a leak of one socket per call into a difference of 50.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(getLocalIP(c.probe, 80), c.want);
  EXPECT_EQ(openDescriptors(), before) << "a socket was left open";
}

INSTANTIATE_TEST_SUITE_P(All, GetLocalIPTest,
                         ::testing::Values(ProbeCase{"Loopback", "127.0.0.1", "127.0.0.1"},
                                           ProbeCase{"OtherLoopback", "127.0.0.9", "127.0.0.1"},
                                           ProbeCase{"BroadcastRefused", "255.255.255.255", "localhost"},
                                           ProbeCase{"NotAnAddress", "not-an-address", "localhost"},
                                           ProbeCase{"IPv6NotUsed", "::1", "localhost"},
                                           ProbeCase{"NulNotCut", std::string("127.0.0.1\0x", 11), "localhost"},
                                           ProbeCase{"Empty", "", "localhost"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(GetLocalIPDefault, IsDottedIPv4OrLocalhost) {
  // Connecting a UDP socket sends nothing; this only asks the routing table.
  const std::string ip = getLocalIP();
  in_addr parsed{};
  EXPECT_TRUE(ip == "localhost" || ::inet_pton(AF_INET, ip.c_str(), &parsed) == 1) << ip;
}

}  // namespace
}  // namespace mossgate::server
