// The program's HTML pages, written from their built-in texts
// (src/pages/*.html): the error page whole, the directory page in stretches.
// A page text is read once into literal bytes, comments removed, and holes
// that each name a value and its escaping; the directory page is split at its
// row, laid out once for a directory and once for a file. A hole whose place
// does not fit its escaping is refused, and the built-in texts are read when
// the program is compiled: a text that would be refused fails the build.
//
//   {{text .Field}}   element text or the title; {{text now}}: the time of rendering
//   {{href .Field}}   opens a double-quoted href value
//   {{js .Field}}     opens a single-quoted string of a script
//   {{range .Files}} ... {{if .IsDir}} ... {{else}} ... {{end}} ... {{end}}
//                     the directory page's row and its icon, in element text
// "{{" always opens a hole. Comments are removed: <!-- --> in markup, /* */
// in style sheets and scripts, // in scripts, but not inside a script's '...',
// "..." or `...` (a regular-expression literal is not recognised and must not
// hold a quote or a comment opener). A removed block comment leaves a blank,
// or a line break in a script when it spanned lines, unless white space
// already separates its two sides.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "pages/escape.h"
#include "pages/page_data.h"

namespace mossgate::pages {

// The Content-Type both pages are sent with.
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// The values the pages show: the error page's, the directory page's around
// its rows, and a row's.
enum class Field : std::uint8_t {
  Message, StatusCode,
  Title, BaseDir, DirectoryPath, Now,
  Name, Path, Size, ModifiedTime,
  None,
};
using Values = std::array<std::string_view, static_cast<std::size_t>(Field::None)>;

// Literal bytes, then the hole that follows them, if any.
struct Piece {
  std::string literal;
  Field field = Field::None;
  Escaping escaping = Escaping::Text;
};
using Stretch = std::vector<Piece>;

enum class PageKind : std::uint8_t { Error, Directory };

struct SplitPage {
  Stretch head;     // the whole error page; the directory page up to its rows
  Stretch rows[2];  // one row of the directory page: [0] a file's, [1] a directory's
  Stretch tail;     // the directory page after its rows
};

// A refusal reads "line N: reason".
boost::system::result<SplitPage, std::string> splitPage(PageKind kind, std::string_view text);

// Writes stretch with values to *out, or only measures it when out is null;
// returns the length either way.
std::size_t walk(std::string* out, const Stretch& stretch, const Values& values);

// The directory page for one listing in three stretches, so that a listing
// can announce the page's exact length and then send it row by row from a
// small buffer: head, one stretch per row, tail. Each size is what the
// matching append writes. listing must outlive the page.
class DirectoryPage {
 public:
  // now: the time the footer shows.
  DirectoryPage(const DirectoryListing& listing, std::time_t now);
  DirectoryPage(const DirectoryPage&) = delete;  // values_ points into now_
  DirectoryPage& operator=(const DirectoryPage&) = delete;

  std::size_t headSize() const { return walk(nullptr, page_->head, values_); }
  std::size_t rowSize(const FileInfo& row) const { return writeRow(nullptr, row); }
  std::size_t tailSize() const { return walk(nullptr, page_->tail, values_); }
  void appendHead(std::string& out) const { walk(&out, page_->head, values_); }
  void appendRow(std::string& out, const FileInfo& row) const { writeRow(&out, row); }
  void appendTail(std::string& out) const { walk(&out, page_->tail, values_); }

 private:
  std::size_t writeRow(std::string* out, const FileInfo& row) const;
  const SplitPage* page_;
  std::string now_;
  Values values_{};
};

// The error page for message with the given status, gzip-encoded when the
// request accepts gzip (Content-Encoding and Vary set). A failed write is
// logged as "写入响应失败: " and the error (at most a line a minute:
// http::logWriteFailure).
asio::awaitable<void> renderError(http::ResponseWriter& w, const http::Request& req, std::string_view message,
                                  int status);

}  // namespace mossgate::pages
