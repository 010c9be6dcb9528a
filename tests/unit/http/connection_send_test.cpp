// What is left to send of a head and a body after a send took part of them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/connection_send.h"
#include "support/case_printer.h"

namespace mossgate::http {
namespace {

using ::mossgate::testing::PrintTo;

// Treats the head and the body as one run of bytes and checks which views remain once a count of
// them has been sent.
struct UnsentCase {
  std::string name;
  std::size_t sent;
  std::string_view wantFirst, wantSecond;
};

class UnsentAfterTest : public ::testing::TestWithParam<UnsentCase> {};

// The head is 6 bytes and the body 4. With 8 sent, the head is used up and 8 - 6 = 2 bytes come
// off the body, leaving "dy"; with 10 nothing is left.
TEST_P(UnsentAfterTest, SplitsWhatIsLeft) {
  const auto& c = GetParam();
  const Unsent rest = unsentAfter(c.sent, "HEAD\r\n", "body");
  EXPECT_EQ(rest.first, c.wantFirst);
  EXPECT_EQ(rest.second, c.wantSecond);
  // After exactly 6 bytes the first part is empty while the body still waits, so empty() has to
  // look at both parts.
  EXPECT_EQ(rest.empty(), c.wantFirst.empty() && c.wantSecond.empty());
}

INSTANTIATE_TEST_SUITE_P(All, UnsentAfterTest,
                         ::testing::Values(UnsentCase{"NothingSent", 0, "HEAD\r\n", "body"},
                                           UnsentCase{"PartOfTheHead", 2, "AD\r\n", "body"},
                                           UnsentCase{"TheHeadWhole", 6, "", "body"},
                                           UnsentCase{"IntoTheBody", 8, "", "dy"},
                                           UnsentCase{"Everything", 10, "", ""}),
                         [](const auto& p) { return p.param.name; });

// A head sent without a body leaves just the rest of the head.
TEST(UnsentAfter, NoSecondPart) {
  const Unsent rest = unsentAfter(3, "HEAD\r\n", {});
  EXPECT_EQ(rest.first, "D\r\n");
  EXPECT_TRUE(rest.second.empty());
}

}  // namespace
}  // namespace mossgate::http
