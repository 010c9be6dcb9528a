// The program run with a small descriptor limit and given more connections,
// each with a request begun, than it may hold: accepting fails for want of
// descriptors, each failure is retried after a growing pause and reported as
// a dated line on standard error, and once the connections are gone the
// program serves again.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <regex>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

constexpr std::uint64_t kLimit = 32;
constexpr int kConnections = 80;

TEST(DescriptorExhaustion, RetriesAcceptAndServesAgain) {
  // UndefinedBehaviorSanitizer checks an object's dynamic type, the first
  // time it meets the pair of type and object layout, through a pipe; in a
  // program that has used up its descriptors it cannot, and reports a sound
  // object as a bad one (seen for Asio's error category and a shared_ptr's
  // control block), which no suppression can name. The release build runs
  // this test whole.
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own checks need descriptors the program has used up";
  TempTree tree;
  tree.write("served/small.txt", std::string(4096, 's'));
  tree.mkdir("logs");
  ChildServer child;
  // Soft and hard alike: the program raises its soft limit to the hard one.
  const std::string failure = child.start({tree.path("served"), tree.path("logs"), kLimit, kLimit});
  ASSERT_EQ(failure, "");
  const int baseline = descriptorCount(child.pid());

  // Each has begun a request: a connection that has sent nothing would be
  // closed to make room, but one whose head is arriving is kept.
  std::vector<std::unique_ptr<ClientSocket>> held;
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<ClientSocket>(child.port());
    ASSERT_TRUE(c->connected()) << "connect " << i;
    ASSERT_TRUE(c->sendAll("GET /small.txt HTTP/1.1\r\n")) << "send " << i;
    held.push_back(std::move(c));
  }
  // The program takes connections until its limit and then reports retries.
  const std::regex retryLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*retrying)");
  ASSERT_TRUE(eventually([&] { return !matchingLines(child.standardError(), "retrying").empty(); }, 10s))
      << "no retry line; stderr: " << child.standardError();
  const int heldByProgram = descriptorCount(child.pid());
  // Let a few pauses go by, so the doubling shows.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(child.running());

  // A connection beyond the limit waits; closing the others lets it through.
  held.clear();
  const auto reopened = std::chrono::steady_clock::now();
  RawResponse r;
  {
    RawConnection c(child.port(), 10s);
    ASSERT_TRUE(c.send("GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    r = c.readResponse();
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reopened);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(4096, 's'));
  EXPECT_TRUE(child.running());

  const std::string errors = child.standardError();
  const auto retries = matchingLines(errors, "retrying");
  ASSERT_FALSE(retries.empty());
  for (const std::string& line : retries) EXPECT_TRUE(std::regex_search(line, retryLine)) << line;
  EXPECT_NE(retries.front().find("too many open files"), std::string::npos) << retries.front();
  EXPECT_NE(retries.front().find("retrying in 5ms"), std::string::npos) << retries.front();
  // The pause doubles and stops growing at one second.
  const std::regex pauseText(R"(retrying in (\d+)(ms|s)$)");
  long previous = 0;
  for (const std::string& line : retries) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, pauseText)) << line;
    const long ms = std::stol(m[1].str()) * (m[2].str() == "s" ? 1000 : 1);
    EXPECT_LE(ms, 1000) << line;
    if (previous != 0 && previous < 1000) {
      EXPECT_TRUE(ms == previous * 2 || ms == 1000 || ms == 5) << line;
    }
    previous = ms;
  }
  // Every line on standard error is a dated log line.
  for (const std::string& line : matchingLines(errors, ".")) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << line;
  }
  ASSERT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= baseline + 1; }, 10s))
      << "descriptors of the program: " << descriptorCount(child.pid()) << ", at start " << baseline;

  std::cout << "[figure] descriptors exhausted: RLIMIT_NOFILE " << kLimit << ", " << kConnections
            << " connections opened, program held " << heldByProgram << " descriptors (" << baseline
            << " at rest), " << retries.size() << " retry lines, first \"" << retries.front()
            << "\", served again " << waited.count() << " ms after the connections closed\n";
  RecordProperty("retry_lines", static_cast<int>(retries.size()));
  RecordProperty("recovery_ms", static_cast<int>(waited.count()));
}

}  // namespace
}  // namespace mossgate::testing
