#include "browse/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "browse/format_file_size.h"
#include "browse/listing_sort.h"
#include "base/http_date.h"
#include "base/path.h"
#include "base/sys_file.h"
#include "http/blocking.h"
#include "http/write_failure.h"
#include "pages/page_encoding.h"
#include "pages/render_template.h"

namespace mossgate::browse {
namespace {

constexpr std::string_view kParentName = "返回上级目录";
// The page leaves in pieces of about this size.
constexpr std::size_t kPieceSize = 64 * 1024;

// Closes the directory stream (and its descriptor) on every way out.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// A row's path as its link needs it, appended to out. The page's href
// escaping keeps "%", "#" and "?" because they are URL syntax; in a name
// they are not, and a link that kept them would lead to another path.
void appendLinkPath(std::string& out, std::string_view path) {
  const auto special = [](char c) { return c == '%' || c == '#' || c == '?'; };
  // Most paths hold none of the three and go in one copy.
  const auto first = std::find_if(path.begin(), path.end(), special);
  if (first == path.end()) {
    out.append(path);
    return;
  }
  std::size_t copied = 0;
  for (auto i = static_cast<std::size_t>(first - path.begin()); i < path.size(); ++i) {
    const char c = path[i];
    if (!special(c)) continue;
    out.append(path.data() + copied, i - copied);
    out.append(c == '%' ? "%25" : c == '#' ? "%23" : "%3f");
    copied = i + 1;
  }
  out.append(path.data() + copied, path.size() - copied);
}

}  // namespace

std::string parentEntryPath(const std::string& requestPath) {
  std::string path = base::joinPath(requestPath, "..");
  if (path != "/") path += '/';
  return path;
}

std::string parentLink(std::string_view requestPath) {
  std::string link;
  appendLinkPath(link, parentEntryPath(std::string(requestPath)));
  return link;
}

RowTexts::RowTexts(std::string_view requestPath) {
  // A name holds no "/" and is never "." or "..": joined and cleaned, every
  // row's path is the cleaned request path's own join with it.
  std::string joined = base::joinPath(requestPath, "x");
  joined.pop_back();
  appendLinkPath(prefix_, joined);
}

pages::FileInfo RowTexts::row(const ListingRows& rows, const ListingRow& r) {
  pages::FileInfo info;
  info.Name = rows.name(r);
  path_.assign(prefix_);
  appendLinkPath(path_, info.Name);
  if (r.isDir) {
    path_ += '/';
    info.Size = "-";
  } else {
    info.Size = std::string_view(size_, writeFileSize(r.size, size_));
  }
  info.Path = path_;
  // Rows of one directory are often of one minute: the local minute is
  // worked out once for all the times inside it. A zone changes its offset
  // on a whole local minute, so the minute's end is where it seems.
  if (r.modified < minuteStart_ || r.modified >= minuteEnd_) {
    const auto t = static_cast<std::time_t>(r.modified);
    std::tm local{};
    localtime_r(&t, &local);
    if (base::writeLocalMinute(local, time_)) {
      timeLength_ = 16;
      minuteStart_ = r.modified - local.tm_sec;
      minuteEnd_ = minuteStart_ + 60;
    } else {
      timeLength_ = std::strftime(time_, sizeof time_, "%Y-%m-%d %H:%M", &local);
      minuteStart_ = 1;
      minuteEnd_ = 0;
    }
  }
  info.ModifiedTime = std::string_view(time_, timeLength_);
  info.IsDir = r.isDir;
  return info;
}

boost::system::result<ListingRows, base::SysError> readListing(const std::string& targetPath) {
  auto fd = base::openPath(targetPath, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::SysError{fd.error(), "open", targetPath};
  DirCloser closer{::fdopendir(fd->get())};
  if (closer.dir == nullptr) return base::SysError{base::errnoCode(errno), "open", targetPath};
  fd->release();  // the directory stream owns it now

  // The names first, so that the row records are allocated once at their
  // final size.
  ListingRows listing;
  std::size_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(closer.dir);
    if (entry == nullptr) {
      if (errno != 0) return base::SysError{base::errnoCode(errno), "readdirent", targetPath};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;  // also "." and ".."
    listing.keepName(name);
    ++count;
  }

  ListingRows::Rows& rows = listing.rows();
  rows.reserve(count);
  const int dirFd = ::dirfd(closer.dir);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < count; ++i, at = i < count ? listing.nextName(at) : at) {
    const char* name = listing.nameAt(at);
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    if (S_ISLNK(st.st_mode)) {
      // A link is listed as what it points to; one that leads nowhere (or
      // nowhere readable) keeps its own description.
      struct stat target {};
      if (::fstatat(dirFd, name, &target, 0) == 0) st = target;
    }
    ListingRow row;
    row.nameAt = at;
    row.nameLength = static_cast<std::uint16_t>(std::strlen(name));
    row.isDir = S_ISDIR(st.st_mode);
    row.size = static_cast<std::int64_t>(st.st_size);
    row.modified = static_cast<std::int64_t>(st.st_mtime);
    rows.push_back(row);
  }
  sortListing(listing);
  return listing;
}

asio::awaitable<void> renderDirectoryListing(http::ResponseWriter& w, const http::Request& req,
                                             std::string targetPath, std::string requestPath,
                                             std::string baseDir) {
  pages::DirectoryListing listing;
  listing.Title = "目录列表: " + requestPath;
  listing.DirectoryPath = requestPath;
  listing.BaseDir = std::move(baseDir);
  const bool hasParent = requestPath != "/";
  const std::string parentPath = hasParent ? parentLink(requestPath) : std::string();
  const pages::FileInfo parent{kParentName, parentPath, "-", "", true};
  const pages::DirectoryPage page(listing, std::time(nullptr));
  RowTexts texts(requestPath);
  // HEAD is answered with the fields GET would get, its Content-Length
  // included, and no page: the rows are only counted (or, for gzip,
  // compressed and counted) and nothing is written.
  const bool headOnly = req.method == "HEAD";
  const bool gzipped = pages::acceptsGzip(req);

  // Reading, stat'ing and sorting a large directory takes seconds, and so
  // does going over its rows: all of it off the loop. Compressed, the page is
  // a tenth of its size or less, and is made whole there, which gives its
  // length; plain, only its exact length is counted there, so that the page
  // can leave before it is whole.
  std::optional<boost::system::result<ListingRows, base::SysError>> read;
  std::size_t length = 0;
  std::string compressed;
  const std::function<void()> prepare = [&] {
    read.emplace(readListing(targetPath));
    if (!*read) return;
    ListingRows& rows = **read;
    if (gzipped) {
      pages::GzipPage gzip(headOnly ? pages::GzipPage::Output::Counted : pages::GzipPage::Output::Kept);
      std::string piece;
      piece.reserve(kPieceSize + 4096);
      page.appendHead(piece);
      if (hasParent) page.appendRow(piece, parent);
      for (const ListingRow& r : rows.rows()) {
        page.appendRow(piece, texts.row(rows, r));
        if (piece.size() >= kPieceSize) {
          gzip.add(piece);
          piece.clear();
        }
      }
      rows.release();
      page.appendTail(piece);
      gzip.add(piece);
      compressed = gzip.finish();
      length = gzip.size();
      return;
    }
    length = page.headSize() + page.tailSize() + (hasParent ? page.rowSize(parent) : 0);
    for (const ListingRow& r : rows.rows()) length += page.rowSize(texts.row(rows, r));
  };
  co_await http::runBlocking(prepare);
  if (!*read) {
    const std::string message = "读取目录失败: " + base::describe(read->error());
    co_await pages::renderError(w, req, message, 500);
    co_return;
  }
  ListingRows rows = std::move(**read);
  read.reset();

  w.header().set("Content-Type", pages::kHtmlType);
  if (gzipped) {
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Vary", "Accept-Encoding");
  }
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(200);
  if (headOnly) co_return;
  if (gzipped) {
    if (const error_code ec = co_await w.write(compressed)) http::logWriteFailure(ec);
    co_return;
  }

  // Piece by piece; between pieces the loop serves its other connections,
  // however fast this client takes the page.
  const auto executor = co_await asio::this_coro::executor;
  std::string piece;
  piece.reserve(kPieceSize + 4096);
  page.appendHead(piece);
  if (hasParent) page.appendRow(piece, parent);
  for (const ListingRow& r : rows.rows()) {
    page.appendRow(piece, texts.row(rows, r));
    if (piece.size() >= kPieceSize) {
      if (const error_code ec = co_await w.write(piece)) {
        http::logWriteFailure(ec);
        co_return;
      }
      piece.clear();
      co_await asio::post(executor, asio::deferred);
    }
  }
  rows.release();
  page.appendTail(piece);
  if (const error_code ec = co_await w.write(piece)) http::logWriteFailure(ec);
}

}  // namespace mossgate::browse
