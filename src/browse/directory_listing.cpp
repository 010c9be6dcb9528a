#include "browse/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "browse/format_file_size.h"
#include "browse/listing_sort.h"
#include "base/path.h"
#include "base/sys_file.h"
#include "pages/render_template.h"

namespace mossgate::browse {
namespace {

constexpr std::string_view kParentName = "返回上级目录";

// Closes the directory stream (and its descriptor) on every way out.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// A row's path as its link needs it. The page's href escaping keeps "%", "#"
// and "?" because they are URL syntax; in a name they are not, and a link
// that kept them would lead to another path.
std::string linkPath(std::string path) {
  std::size_t extra = 0;
  for (const char c : path) extra += (c == '%' || c == '#' || c == '?') ? 2 : 0;
  if (extra == 0) return path;
  std::string out;
  out.reserve(path.size() + extra);
  for (const char c : path) {
    if (c == '%') out += "%25";
    else if (c == '#') out += "%23";
    else if (c == '?') out += "%3f";
    else out += c;
  }
  return out;
}

}  // namespace

std::string parentEntryPath(const std::string& requestPath) {
  std::string path = base::joinPath(requestPath, "..");
  if (path != "/") path += '/';
  return path;
}

ListingResult buildDirectoryListing(const std::string& targetPath, const std::string& requestPath,
                                    const std::string& baseDir) {
  ListingResult result;
  auto fd = base::openPath(targetPath, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    result.error = base::describe({fd.error(), "open", targetPath});
    return result;
  }
  DirCloser closer{::fdopendir(fd->get())};
  if (closer.dir == nullptr) {
    result.error = base::describe({base::errnoCode(errno), "open", targetPath});
    return result;
  }
  fd->release();  // the directory stream owns it now

  std::vector<pages::FileInfo> rows;
  if (requestPath != "/") {
    pages::FileInfo parent;
    parent.Name = kParentName;
    parent.Path = linkPath(parentEntryPath(requestPath));
    parent.Size = "-";
    parent.IsDir = true;
    parent.IsParent = true;
    result.listing.ParentPath = parent.Path;
    rows.push_back(std::move(parent));
  }

  // The names first, so that the rows are allocated once at their final
  // size: a vector of rows grown step by step copies and touches megabytes
  // for a large directory.
  std::string names;  // each visible name followed by a NUL
  std::size_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(closer.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        result.error = base::describe({base::errnoCode(errno), "readdirent", targetPath});
        return result;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;  // also "." and ".."
    names += name;
    names += '\0';
    ++count;
  }
  rows.reserve(rows.size() + count);

  const int dirFd = ::dirfd(closer.dir);
  for (std::size_t at = 0; at < names.size();) {
    const char* cName = names.c_str() + at;
    const std::string_view name(cName);
    at += name.size() + 1;
    struct stat st {};
    if (::fstatat(dirFd, cName, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile

    pages::FileInfo row;
    row.Name = std::string(name);
    row.Path = linkPath(base::joinPath(requestPath, name));
    row.ModifiedTime = pages::formatLocalMinute(st.st_mtime);
    row.IsDir = S_ISDIR(st.st_mode);
    if (row.IsDir) {
      row.Path += '/';
      row.Size = "-";
    } else {
      row.Size = formatFileSize(static_cast<std::int64_t>(st.st_size));
    }
    rows.push_back(std::move(row));
  }

  sortListing(rows);
  result.listing.Title = "目录列表: " + requestPath;
  result.listing.DirectoryPath = requestPath;
  result.listing.BaseDir = baseDir;
  result.listing.Files = std::move(rows);
  return result;
}

asio::awaitable<void> renderDirectoryListing(http::ResponseWriter& w, const http::Request& /*req*/,
                                             std::string targetPath, std::string requestPath,
                                             std::string baseDir) {
  ListingResult result = buildDirectoryListing(targetPath, requestPath, baseDir);
  if (!result.error.empty()) {
    co_await pages::renderError(w, "读取目录失败: " + result.error, 500);
    co_return;
  }
  co_await pages::renderTemplate(w, "directory_listing", std::move(result.listing));
}

}  // namespace mossgate::browse
