// The reason phrase of each status, and which statuses may carry a body.
#include "base/status_text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace mossgate::base {
namespace {

TEST(StatusText, StandardPhrases) {
  const std::vector<std::pair<int, std::string_view>> table = {
      {200, "OK"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {303, "See Other"},
      {304, "Not Modified"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {412, "Precondition Failed"}, {416, "Requested Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {100, "Continue"}, {599, ""}, {0, ""}, {1000, ""}};
  for (const auto& [code, text] : table) EXPECT_EQ(statusText(code), text) << code;
}

TEST(StatusText, BodyAllowed) {
  EXPECT_FALSE(bodyAllowedForStatus(100));
  EXPECT_FALSE(bodyAllowedForStatus(199));
  EXPECT_FALSE(bodyAllowedForStatus(204));
  EXPECT_FALSE(bodyAllowedForStatus(304));
  EXPECT_TRUE(bodyAllowedForStatus(200));
  EXPECT_TRUE(bodyAllowedForStatus(205));
  EXPECT_TRUE(bodyAllowedForStatus(404));
}

}  // namespace
}  // namespace mossgate::base
