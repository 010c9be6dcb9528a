// What idle connections cost the server: a few KiB each, whether fresh or
// kept open after a request.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_handlers.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(HttpMemory, IdleConnectionsCostAFewKiB) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kConnections = 1000;
  if (limit.rlim_cur < 2 * kConnections + 100) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kConnections + 100);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * kConnections + 100) GTEST_SKIP() << "descriptor limit too low";
  }
  http::Settings s = fastSettings();
  s.readTimeout = 60s;
  s.idleTimeout = 60s;
  TestServer server;
  server.start(s, fixedHandler("ok"));
  // Warm up allocator arenas and the server's threads.
  for (int i = 0; i < 20; ++i) rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");

  std::vector<std::unique_ptr<RawConnection>> conns;
  conns.reserve(kConnections);
  const long before = residentBytes();
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<RawConnection>(server.port()));
    if (i % 2 == 1) {  // half of them served once and then kept idle
      ASSERT_TRUE(conns.back()->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_EQ(conns.back()->readResponse().body, "ok");
    }
  }
  // Let the fresh ones be accepted and reach their first read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "ok");
  const long after = residentBytes();
  const double perConnection = static_cast<double>(after - before) / kConnections;
  std::printf("resident memory per idle connection: %.0f bytes (client objects included)\n", perConnection);
  RecordProperty("bytesPerIdleConnection", static_cast<int>(perConnection));
  EXPECT_LT(perConnection, 16 * 1024);
}

}  // namespace
}  // namespace mossgate::testing
