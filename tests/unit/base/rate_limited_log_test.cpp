// RateLimitedLog: one line per interval; the lines left out are counted in
// the next line written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;

struct LogStep {
  std::chrono::milliseconds at;        // since the first step
  std::optional<std::string> written;  // what goes out, if anything
};
struct RateLimitedLogCase {
  std::string name;
  std::vector<LogStep> steps;
};
class RateLimitedLogTest : public ::testing::TestWithParam<RateLimitedLogCase> {};

TEST_P(RateLimitedLogTest, WritesOneLineAMinute) {
  RateLimitedLog log(60s);
  const auto origin = RateLimitedLog::Clock::now();
  for (const LogStep& step : GetParam().steps)
    EXPECT_EQ(log.admit("写入响应失败: Broken pipe", origin + step.at), step.written) << "at " << step.at.count() << " ms";
}

const std::string kLine = "写入响应失败: Broken pipe";

INSTANTIATE_TEST_SUITE_P(
    All, RateLimitedLogTest,
    ::testing::Values(
        RateLimitedLogCase{"FirstLineGoesOut", {{0ms, kLine}}},
        RateLimitedLogCase{"RepeatsWithinAMinuteAreCounted",
                           {{0ms, kLine}, {1ms, std::nullopt}, {59999ms, std::nullopt}, {60000ms, kLine + "（另有 2 次未记录）"}}},
        RateLimitedLogCase{"QuietMinuteWritesThePlainLine", {{0ms, kLine}, {60000ms, kLine}, {200000ms, kLine}}},
        RateLimitedLogCase{"CountStartsAgainAfterALine",
                           {{0ms, kLine},
                            {10ms, std::nullopt},
                            {60000ms, kLine + "（另有 1 次未记录）"},
                            {60001ms, std::nullopt},
                            {60002ms, std::nullopt},
                            {61000ms, std::nullopt},
                            {120000ms, kLine + "（另有 3 次未记录）"}}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::base
