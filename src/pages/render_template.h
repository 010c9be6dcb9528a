// Sends the program's HTML pages, made from their built-in texts and a
// record, every value escaped the way its hole in the text names. A page
// that cannot be made gets a plain-text reply instead, and none of the page.
//
// Page names: "error" (with ErrorPage) and "directory_listing" (with
// DirectoryListing), compared exactly. Each page text is read and checked
// once, on first use, and then only read by every request.
#pragma once
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "pages/page_data.h"
#include "pages/page_template.h"

namespace mossgate::pages {

// Why a page could not be made: its text did not read (or no page has that
// name), or the record lacks what the text asks for. detail is the engine's
// own words; the reply's text is made from both where the reply is made.
struct PageFailure {
  enum class Stage { Parse, Execute };
  Stage stage = Stage::Parse;
  std::string detail;
};

// What result<..., PageFailure>::value() throws on a failure: a
// std::runtime_error with failureText.
[[noreturn]] void throw_exception_from_error(const PageFailure& failure, const boost::source_location& loc);

// The page as it would be sent; now is what the footer shows.
boost::system::result<std::string, PageFailure> buildPage(std::string_view pageName, const ErrorPage& data,
                                                          std::chrono::system_clock::time_point now);
boost::system::result<std::string, PageFailure> buildPage(std::string_view pageName, const DirectoryListing& data,
                                                          std::chrono::system_clock::time_point now);

// Any page text (checked by parseTemplate) filled from a record, as the
// built-in pages are; nowText is what {{text now}} writes.
boost::system::result<std::string, PageFailure> renderPage(const PageTemplate& page, const ErrorPage& data,
                                                           std::string_view nowText);
boost::system::result<std::string, PageFailure> renderPage(const PageTemplate& page, const DirectoryListing& data,
                                                           std::string_view nowText);

// The directory page in three stretches, so that a listing can announce the
// page's exact length and then send it row by row from a small buffer:
// head, one stretch per row, tail. Each size is what the matching append
// writes. listing.Files is not read; listing must outlive the writer.
class DirectoryPageWriter {
 public:
  static boost::system::result<DirectoryPageWriter, PageFailure> make(const DirectoryListing& listing,
                                                                      std::chrono::system_clock::time_point now);

  std::size_t headSize() const;
  std::size_t rowSize(const FileInfo& row) const;
  std::size_t tailSize() const;
  void appendHead(std::string& out) const;
  void appendRow(std::string& out, const FileInfo& row) const;
  void appendTail(std::string& out) const;

 private:
  // A row's stretch of the page laid out once for each way its flags can
  // be set: literal bytes (adjacent ones joined, the time of rendering
  // written in) and the row fields between them.
  struct RowStep {
    bool isValue = false;
    Escaping escaping = Escaping::Text;
    Field field = Field::Name;
    std::string text;  // a literal step's bytes
  };
  struct RowPlan {
    std::vector<RowStep> steps;
    std::size_t literalSize = 0;
  };
  DirectoryPageWriter(const PageTemplate& page, const DirectoryListing& listing, std::string now,
                      std::size_t rangeAt);
  const RowPlan& planFor(const FileInfo& row) const { return plans_[(row.IsDir ? 1 : 0) | (row.IsParent ? 2 : 0)]; }
  const PageTemplate* page_;
  const DirectoryListing* listing_;
  std::string now_;
  std::size_t rangeAt_;  // the {{range .Files}} piece; its next is the {{end}}
  RowPlan plans_[4];     // by IsDir | IsParent << 1
};

// "YYYY-MM-DD HH:MM" in local time.
std::string formatLocalMinute(std::chrono::system_clock::time_point t);
std::string formatLocalMinute(std::time_t t);
// The same for a broken-down local time, into out[0..16), for years 1000 to
// 9999; false (and nothing written) for any other year.
bool writeLocalMinute(const std::tm& local, char* out);

// The reply's text for a page that could not be made: "模板解析错误: ..." or
// "模板执行错误: ...".
std::string failureText(const PageFailure& failure);

// Sets Content-Type "text/html; charset=utf-8" and writes the page; the
// status is whatever was written before, else 200. A page that cannot be
// made gets a plain-text 500 reply. A failed write is logged as
// "写入响应失败: " and the error (at most a line a minute: http::logWriteFailure).
asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName, const ErrorPage& data);
asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName,
                                     const DirectoryListing& data);

// The error page for message with the given status. Should the page itself
// fail, the reply keeps the status and carries the failure text as plain text.
// With the request, the page is gzip-encoded when the request accepts gzip
// (Content-Encoding and Vary set); without, it is always sent as is.
asio::awaitable<void> renderError(http::ResponseWriter& w, std::string_view message, int status);
asio::awaitable<void> renderError(http::ResponseWriter& w, const http::Request& req, std::string_view message,
                                  int status);

}  // namespace mossgate::pages
