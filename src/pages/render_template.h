// Sends the program's HTML pages. A page is built whole in memory from its
// built-in text and a record, every value escaped for its place, and then
// written in one piece; a failure sends a plain-text reply instead, and none
// of the partly built page.
//
// Page names: "error" (with ErrorPage) and "directory_listing" (with
// DirectoryListing), compared exactly. Each page text is parsed once, on
// first use, and kept; the compiled form is shared by all requests and only
// read.
#pragma once
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "http/asio.h"
#include "http/response_writer.h"
#include "pages/page_data.h"

namespace mossgate::pages {

// The page as it would be sent, or the failure text of the plain reply
// ("模板解析错误: ..." or "模板执行错误: ..."). now is what the footer shows.
struct BuiltPage {
  std::string body;
  std::string failure;  // empty when body is the page
};
BuiltPage buildPage(std::string_view pageName, const ErrorPage& data, std::chrono::system_clock::time_point now);
BuiltPage buildPage(std::string_view pageName, const DirectoryListing& data,
                    std::chrono::system_clock::time_point now);

// "YYYY-MM-DD HH:MM" in local time.
std::string formatLocalMinute(std::chrono::system_clock::time_point t);
std::string formatLocalMinute(std::time_t t);

// Sets Content-Type "text/html; charset=utf-8" and writes the page in one
// write; the status is whatever was written before, else 200. A page that
// cannot be built gets a plain-text 500 reply. A failed write is logged once
// as "写入响应失败: " and the error.
asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName, const ErrorPage& data);
// The listing is taken by value and dropped once the page is built, so that
// its rows are not held while the page goes out.
asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName, DirectoryListing data);

// The error page for message with the given status. Should the page itself
// fail, the reply keeps the status and carries the failure text as plain text.
asio::awaitable<void> renderError(http::ResponseWriter& w, std::string_view message, int status);

}  // namespace mossgate::pages
