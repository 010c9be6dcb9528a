// The Headers container of a reply.
#include <gtest/gtest.h>

#include "http/response_writer.h"

namespace mossgate::http {
namespace {

TEST(Headers, SetAddEraseKeepOrderAndIgnoreCase) {
  Headers h;
  h.set("Content-Type", "a");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  h.set("content-type", "b");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "b");
  EXPECT_EQ(h.get("X-Multi"), "1");
  ASSERT_EQ(h.all().size(), 3u);
  EXPECT_EQ(h.all()[0].first, "Content-Type");  // keeps the place and spelling of its first setting
  h.set("X-MULTI", "3");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.get("x-multi"), "3");
  h.erase("x-Multi");
  EXPECT_FALSE(h.has("X-Multi"));
  EXPECT_EQ(h.get("X-Multi"), "");
  EXPECT_TRUE(h.has("Content-Type"));
}

}  // namespace
}  // namespace mossgate::http
