// Status texts, header dates, content sniffing and the Headers container.
#include <gtest/gtest.h>

#include "http/content_sniff.h"
#include "http/http_date.h"
#include "http/response_writer.h"
#include "http/status_text.h"

namespace mossgate::http {
namespace {

// Compares the reply helpers' results with fixed expected values; the tests share no state, and
// the table-driven ones print the failing row. A code without a phrase, such as 599, 0 or 1000,
// gives an empty text rather than an error. The Headers test is a single sequence in which each
// step builds on the entries left by the earlier ones, so its lines cannot be reordered.
TEST(StatusText, StandardPhrases) {
  const std::vector<std::pair<int, std::string_view>> table = {
      {200, "OK"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {303, "See Other"},
      {304, "Not Modified"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {412, "Precondition Failed"}, {416, "Requested Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {100, "Continue"}, {599, ""}, {0, ""}, {1000, ""}};
  for (const auto& [code, text] : table) EXPECT_EQ(statusText(code), text) << code;
}

// Both ends of the 1xx range are tried, and 205 is allowed a body, unlike 204.
TEST(StatusText, BodyAllowed) {
  EXPECT_FALSE(bodyAllowedForStatus(100));
  EXPECT_FALSE(bodyAllowedForStatus(199));
  EXPECT_FALSE(bodyAllowedForStatus(204));
  EXPECT_FALSE(bodyAllowedForStatus(304));
  EXPECT_TRUE(bodyAllowedForStatus(200));
  EXPECT_TRUE(bodyAllowedForStatus(205));
  EXPECT_TRUE(bodyAllowedForStatus(404));
}

// The argument is seconds since 1970 in UTC. 784111777 is 9075 whole days and 31777 seconds, which
// is 08:49:37. The 2000 date checks the leap day of a century year.
TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(httpDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

struct SniffCase {
  std::string in, want;
};

// Leading blanks and line ends are skipped and case is ignored, but the whole "<!DOCTYPE HTML"
// must come next; a NUL or a byte order mark before it gives plain text.
TEST(SniffContentType, DoctypeOrPlain) {
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::vector<SniffCase> table = {
      {"<!DOCTYPE HTML>", html}, {"<!doctype html><p>", html}, {" \t\r\n\f<!DoCtYpE hTmL", html},
      {"<!DOCTYPE HTM", text}, {"<html><body>", text}, {"hello", text}, {"x<!DOCTYPE HTML", text},
      {std::string("\0<!DOCTYPE HTML", 15), text}, {"\xef\xbb\xbf<!DOCTYPE HTML", text}};
  for (const auto& c : table) EXPECT_EQ(sniffContentType(c.in), c.want) << c.in;
}

TEST(Headers, SetAddEraseKeepOrderAndIgnoreCase) {
  Headers h;
  h.set("Content-Type", "a");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  h.set("content-type", "b");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "b");
  // Of repeated fields, get returns the first.
  EXPECT_EQ(h.get("X-Multi"), "1");
  ASSERT_EQ(h.all().size(), 3u);
  EXPECT_EQ(h.all()[0].first, "Content-Type");  // keeps the place and spelling of its first setting
  // Replaces both X-Multi entries with one, taking the count from 3 to 2.
  h.set("X-MULTI", "3");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.get("x-multi"), "3");
  h.erase("x-Multi");
  EXPECT_FALSE(h.has("X-Multi"));
  // A missing field reads as empty, so has() is what tells it from one set to an empty value.
  EXPECT_EQ(h.get("X-Multi"), "");
  EXPECT_TRUE(h.has("Content-Type"));
  h.clear();
  EXPECT_TRUE(h.all().empty());
}

}  // namespace
}  // namespace mossgate::http
