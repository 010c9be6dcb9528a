/*
 * Checks two text builders by exact comparison: the start-up banner made from a port, a directory
 * and an address, and the listen address made from a port alone. Each banner case carries the full
 * expected text, so a changed quote, line end or order of lines fails.
 */
#include "server/banner.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate::server {
namespace {

using ::mossgate::testing::PrintTo;

struct BannerCase {
  std::string_view name;
  // Signed and 64 bits wide, so a case can hold numbers that are no valid port.
  std::int64_t port;
  std::string_view baseDir, address, want;
};

class BannerTextTest : public ::testing::TestWithParam<BannerCase> {};

TEST_P(BannerTextTest, FourLines) {
  const auto& c = GetParam();
  EXPECT_EQ(bannerText(c.port, c.baseDir, c.address), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, BannerTextTest,
    ::testing::Values(
        BannerCase{"Default", 8000, "/srv/data", "192.168.1.5",
                   "HTTP服务已启动\xEF\xBC\x8C端口: 8000\n服务目录: '/srv/data'\n"
                   "访问地址: http://192.168.1.5:8000/\n按 Ctrl+C 停止服务\n"},
        BannerCase{"NoRoute", 8080, "/", "localhost",
                   "HTTP服务已启动\xEF\xBC\x8C端口: 8080\n服务目录: '/'\n"
                   "访问地址: http://localhost:8080/\n按 Ctrl+C 停止服务\n"},
        BannerCase{"PortZeroShownAsZero", 0, "/a b/目录", "10.0.0.2",
                   "HTTP服务已启动\xEF\xBC\x8C端口: 0\n服务目录: '/a b/目录'\n"
                   "访问地址: http://10.0.0.2:0/\n按 Ctrl+C 停止服务\n"},
        BannerCase{"NegativePortAsGiven", -1, "/x", "localhost",
                   "HTTP服务已启动\xEF\xBC\x8C端口: -1\n服务目录: '/x'\n"
                   "访问地址: http://localhost:-1/\n按 Ctrl+C 停止服务\n"},
        BannerCase{"HugePort", INT64_MAX, "/x", "localhost",
                   "HTTP服务已启动\xEF\xBC\x8C端口: 9223372036854775807\n服务目录: '/x'\n"
                   "访问地址: http://localhost:9223372036854775807/\n按 Ctrl+C 停止服务\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ListenAddressTest, ColonAndDecimal) {
  EXPECT_EQ(listenAddress(8000), ":8000");
  EXPECT_EQ(listenAddress(-5), ":-5");
  // INT64_MIN has no positive counterpart in 64 bits, so formatting that negates first would
  // overflow; all 19 digits must still come out.
  EXPECT_EQ(listenAddress(INT64_MIN), ":-9223372036854775808");
}

}  // namespace
}  // namespace mossgate::server
