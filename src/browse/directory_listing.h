// The directory page for a directory of the served tree: one row per entry
// that does not begin with ".", a parent entry above all but the root's,
// directories before files, sizes and local modification times.
//
// The rows are held compactly (browse/directory_listing_rows.h) and a page
// larger than one piece (64 KiB) is never whole in memory: its first piece
// is made, the exact length of the rest is worked out from the rows, then it
// goes out in pieces from that small buffer, and the rows are given back as
// soon as the last piece is written. A page that fits one piece is made
// whole and leaves in one write.
#pragma once
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/sys_file.h"
#include "browse/directory_listing_rows.h"
#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "pages/page_data.h"

namespace mossgate::browse {

// Reads targetPath (one directory read, one lstat per visible entry, and a
// stat through the link for entries that are symbolic links) and answers
// with the directory page for requestPath. When the directory cannot be read
// the answer is the error page, status 500, "读取目录失败: " and the failure.
asio::awaitable<void> renderDirectoryListing(http::ResponseWriter& w, const http::Request& req,
                                             std::string targetPath, std::string requestPath,
                                             std::string baseDir);

// The visible entries of targetPath, sorted (directories first, then by
// lower-cased name). A symbolic link is described by what it points to; a
// link whose target is missing or unreadable by the link itself. An entry
// that vanishes between the read and its stat is left out.
// A failure names the operation ("open", "readdirent"), the path and the code.
boost::system::result<ListingRows, base::SysError> readListing(const std::string& targetPath);

// The texts of the page's rows for requestPath, made one row at a time into
// buffers of its own: a row's texts stay valid until the next call.
class RowTexts {
 public:
  explicit RowTexts(std::string_view requestPath);
  pages::FileInfo row(const ListingRows& rows, const ListingRow& row);

 private:
  std::string prefix_;  // the row paths' common start, as links need it
  std::string path_;
  char size_[32];
  char time_[64];
  std::size_t timeLength_ = 0;
  std::int64_t minuteStart_ = 1;  // the local minute time_ shows: [start, start + 60)
  std::int64_t minuteEnd_ = 0;
};

// The parent entry's link for requestPath: parentEntryPath with "%", "#"
// and "?" escaped as in every row's link.
std::string parentLink(std::string_view requestPath);

// The URL path of the parent entry for requestPath: /a/b and /a/b/ give
// "/a/", /a and /a/ give "/".
std::string parentEntryPath(const std::string& requestPath);

}  // namespace mossgate::browse
