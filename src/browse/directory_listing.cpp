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

// Directory entries are read in batches of this size, as the C library's
// directory stream reads them.
constexpr std::size_t kEntryBatch = 32 * 1024;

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
  // The entries are read straight from the descriptor: a directory stream
  // would first check, with three more system calls, what O_DIRECTORY and
  // close-on-exec already make sure of.
  auto fd = base::openPath(targetPath, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::SysError{fd.error(), "open", targetPath};

  // The names first, so that the row records are allocated once at their
  // final size.
  ListingRows listing;
  std::size_t count = 0;
  alignas(8) char batch[kEntryBatch];
  for (;;) {
    const ssize_t got = ::getdents64(fd->get(), batch, sizeof batch);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::SysError{base::errnoCode(errno), "readdirent", targetPath};
    if (got == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name.starts_with('.')) continue;  // also "." and ".."
      listing.keepName(name);
      ++count;
    }
  }

  ListingRows::Rows& rows = listing.rows();
  rows.reserve(count);
  const int dirFd = fd->get();
  std::uint32_t at = 0;
  for (std::size_t i = 0, length = 0; i < count; ++i, at = i < count ? listing.nextName(at, length) : at) {
    const char* name = listing.nameAt(at);
    length = std::strlen(name);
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
    row.nameLength = static_cast<std::uint16_t>(length);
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
  // length. Plain, its first piece is made there (the whole page, when it
  // fits one) and only the rest is counted, so that a large page can leave
  // before it is whole and a small one leaves in one write.
  std::optional<boost::system::result<ListingRows, base::SysError>> read;
  std::size_t length = 0;
  std::string compressed;
  // The piece buffer is the loop's, taken here, so that what a listing
  // leaves behind stays where the loop's next request finds it.
  std::string piece;
  if (!gzipped && !headOnly) piece.reserve(kPieceSize + 4096);
  std::size_t madeRows = 0;  // the rows already in piece
  bool pageWhole = false;    // piece holds the page, its tail included
  const std::function<void()> prepare = [&] {
    read.emplace(readListing(targetPath));
    if (!*read) return;
    ListingRows& rows = **read;
    if (gzipped) {
      pages::GzipPage gzip(headOnly ? pages::GzipPage::Output::Counted : pages::GzipPage::Output::Kept);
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
      std::string().swap(piece);  // given back where it was taken
      return;
    }
    const ListingRows::Rows& all = rows.rows();
    if (headOnly) {
      length = page.headSize() + page.tailSize() + (hasParent ? page.rowSize(parent) : 0);
      for (const ListingRow& r : all) length += page.rowSize(texts.row(rows, r));
      return;
    }
    page.appendHead(piece);
    if (hasParent) page.appendRow(piece, parent);
    while (madeRows < all.size() && piece.size() < kPieceSize) page.appendRow(piece, texts.row(rows, all[madeRows++]));
    if (madeRows == all.size()) {
      rows.release();
      page.appendTail(piece);
      length = piece.size();
      pageWhole = true;
      return;
    }
    length = piece.size() + page.tailSize();
    for (std::size_t i = madeRows; i < all.size(); ++i) length += page.rowSize(texts.row(rows, all[i]));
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
  if (pageWhole) {
    if (const error_code ec = co_await w.write(piece)) http::logWriteFailure(ec);
    co_return;
  }

  // Piece by piece; between pieces the loop serves its other connections,
  // however fast this client takes the page.
  const auto executor = co_await asio::this_coro::executor;
  const ListingRows::Rows& all = rows.rows();
  for (std::size_t i = madeRows;; ++i) {
    if (piece.size() >= kPieceSize) {
      if (const error_code ec = co_await w.write(piece)) {
        http::logWriteFailure(ec);
        co_return;
      }
      piece.clear();
      co_await asio::post(executor, asio::deferred);
    }
    if (i == all.size()) break;
    page.appendRow(piece, texts.row(rows, all[i]));
  }
  rows.release();
  page.appendTail(piece);
  if (const error_code ec = co_await w.write(piece)) http::logWriteFailure(ec);
}

}  // namespace mossgate::browse
