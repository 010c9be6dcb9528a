#include "pages/render_template.h"

#include <ctime>

#include "base/log.h"
#include "http/reply.h"
#include "pages/page_program.h"
#include "pages/page_texts.h"

namespace mossgate::pages {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

const ParsedTemplate& parsedErrorPage() {
  static const ParsedTemplate parsed = parseTemplate("error", pageText("error"));
  return parsed;
}

const ParsedTemplate& parsedDirectoryPage() {
  static const ParsedTemplate parsed = parseTemplate("directory", pageText("directory_listing"));
  return parsed;
}

// The two pages bound to Record's fields, compiled once per record type.
template <class Record>
const PageProgram* programFor(std::string_view pageName) {
  if (pageName == "error") {
    static const PageProgram program = PageProgram::compile("error", parsedErrorPage(), recordFields<Record>());
    return &program;
  }
  if (pageName == "directory_listing") {
    static const PageProgram program =
        PageProgram::compile("directory", parsedDirectoryPage(), recordFields<Record>());
    return &program;
  }
  return nullptr;
}

template <class Record>
BuiltPage build(std::string_view pageName, const Record& data, std::chrono::system_clock::time_point now) {
  BuiltPage page;
  const PageProgram* program = programFor<Record>(pageName);
  if (program == nullptr) {
    page.failure = "模板解析错误: 未知模板: " + std::string(pageName);
    return page;
  }
  if (!program->parseError().empty()) {
    page.failure = "模板解析错误: " + program->parseError();
    return page;
  }
  page.body.reserve(program->estimateSize(&data));
  std::string error;
  if (!program->execute(&data, formatLocalMinute(now), page.body, error)) {
    page.body = std::string();
    page.failure = "模板执行错误: " + error;
  }
  return page;
}

asio::awaitable<void> send(http::ResponseWriter& w, BuiltPage page) {
  if (!page.failure.empty()) {
    co_await http::plainError(w, page.failure, 500);
    co_return;
  }
  w.header().set("Content-Type", kHtmlType);
  // With its length known the page streams from this buffer instead of being
  // copied into the writer's (a 10,000-entry listing is some megabytes).
  w.header().set("Content-Length", std::to_string(page.body.size()));
  const error_code ec = co_await w.write(page.body);
  if (ec) base::logLine("写入响应失败: " + ec.message());
}

}  // namespace

std::string formatLocalMinute(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  const int year = local.tm_year + 1900;
  if (year >= 1000 && year <= 9999) {
    // Digit by digit: a directory page formats one per row.
    std::string out = "0000-00-00 00:00";
    const auto two = [&out](std::size_t at, int v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    two(5, local.tm_mon + 1);
    two(8, local.tm_mday);
    two(11, local.tm_hour);
    two(14, local.tm_min);
    return out;
  }
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

std::string formatLocalMinute(std::chrono::system_clock::time_point t) {
  return formatLocalMinute(std::chrono::system_clock::to_time_t(t));
}

BuiltPage buildPage(std::string_view pageName, const ErrorPage& data, std::chrono::system_clock::time_point now) {
  return build(pageName, data, now);
}

BuiltPage buildPage(std::string_view pageName, const DirectoryListing& data,
                    std::chrono::system_clock::time_point now) {
  return build(pageName, data, now);
}

asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName, const ErrorPage& data) {
  co_await send(w, build(pageName, data, std::chrono::system_clock::now()));
}

asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName, DirectoryListing data) {
  BuiltPage page = build(pageName, data, std::chrono::system_clock::now());
  data = DirectoryListing{};
  co_await send(w, std::move(page));
}

asio::awaitable<void> renderError(http::ResponseWriter& w, std::string_view message, int status) {
  ErrorPage data{std::string(message), status};
  BuiltPage page = build("error", data, std::chrono::system_clock::now());
  if (!page.failure.empty()) {
    // The status stays that of the error being reported.
    co_await http::plainError(w, page.failure, status);
    co_return;
  }
  w.header().set("Content-Type", kHtmlType);
  w.writeHeader(status);
  const error_code ec = co_await w.write(page.body);
  if (ec) base::logLine("写入响应失败: " + ec.message());
}

}  // namespace mossgate::pages
