// The Headers container of a reply, head lines worded ahead of time, and
// what a writer does with them when it keeps fields only as Headers.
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

TEST(HeadLines, ValuesLoseLineBreaksAndNulsAndReadBackInOrder) {
  struct Case {
    std::string_view value, worded;
  };
  const Case cases[] = {
      {"text/plain", "text/plain"},
      {"a\r\nX-Injected: 1", "a  X-Injected: 1"},
      {std::string_view("a\0b\nc", 5), "a b c"},
      {"tab\tstays", "tab\tstays"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out = "kept\r\n";
    appendHeadLine(out, "X-Name", c.value);
    EXPECT_EQ(out, "kept\r\nX-Name: " + std::string(c.worded) + "\r\n") << c.value;
  }
  std::string lines;
  appendHeadLine(lines, "Content-Type", "text/plain");
  appendHeadLine(lines, "Content-Length", "5");
  appendHeadLine(lines, "ETag", "\"a: b\"");  // ": " inside a value
  Headers h;
  h.set("X-Before", "1");
  h.setLines(lines);
  ASSERT_EQ(h.all().size(), 4u);
  EXPECT_EQ(h.all()[0].first, "X-Before");
  EXPECT_EQ(h.all()[1], Headers::Field("Content-Type", "text/plain"));
  EXPECT_EQ(h.all()[2], Headers::Field("Content-Length", "5"));
  EXPECT_EQ(h.all()[3], Headers::Field("ETag", "\"a: b\""));
}

// A writer that only keeps Headers: the worded fields are set as fields,
// then the status is written.
class FieldsOnlyWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    status_ = status;
    sent_ = headers_;
  }
  asio::awaitable<error_code> write(std::string_view) override { co_return error_code{}; }
  asio::awaitable<error_code> sendFile(int, std::int64_t, std::int64_t) override { co_return error_code{}; }

  int status_ = 0;
  Headers headers_, sent_;
};

TEST(HeadLines, DefaultWordedHeaderSetsTheFieldsThenWritesTheStatus) {
  FieldsOnlyWriter w;
  std::string lines;
  appendHeadLine(lines, "Content-Type", "image/png");
  appendHeadLine(lines, "Content-Length", "12");
  w.writeWordedHeader(200, lines, 12);
  EXPECT_EQ(w.status_, 200);
  ASSERT_EQ(w.sent_.all().size(), 2u);
  EXPECT_EQ(w.sent_.get("Content-Type"), "image/png");
  EXPECT_EQ(w.sent_.get("Content-Length"), "12");
}

}  // namespace
}  // namespace mossgate::http
