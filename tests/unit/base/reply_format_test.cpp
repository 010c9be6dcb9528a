// Status texts, header dates and content sniffing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/content_sniff.h"
#include "base/http_date.h"
#include "base/status_text.h"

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

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

struct SniffCase {
  std::string in, want;
};

TEST(SniffContentType, DoctypeOrPlain) {
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::vector<SniffCase> table = {
      {"<!DOCTYPE HTML>", html}, {"<!doctype html><p>", html}, {" \t\r\n\f<!DoCtYpE hTmL", html},
      {"<!DOCTYPE HTM", text}, {"<html><body>", text}, {"hello", text}, {"x<!DOCTYPE HTML", text},
      {std::string("\0<!DOCTYPE HTML", 15), text}, {"\xef\xbb\xbf<!DOCTYPE HTML", text}};
  for (const auto& c : table) EXPECT_EQ(sniffContentType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mossgate::base
