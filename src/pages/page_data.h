// The records the two pages display: the error page's message and status,
// and a directory page with its rows. Plain values, built for one reply.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::pages {

struct ErrorPage {
  std::string Message;
  std::int64_t StatusCode = 0;
};

// One row of a directory page as the page shows it. The texts belong to
// whoever made the row and must outlive its rendering: a listing makes its
// rows one at a time from compact records and never holds them all.
struct FileInfo {
  std::string_view Name;          // the entry's name as the directory holds it
  std::string_view Path;          // URL path the row links to, not percent-encoded
  std::string_view Size;          // "-" for directories, else formatFileSize text
  std::string_view ModifiedTime;  // "YYYY-MM-DD HH:MM", local time; empty for the parent entry
  bool IsDir = false;
  bool IsParent = false;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The directory page's values. Files is for pages rendered whole (tests,
// small callers); a directory listing streams its rows instead (see
// DirectoryPageWriter in render_template.h).
struct DirectoryListing {
  std::string Title;          // "目录列表: " + request path
  std::string DirectoryPath;  // the request path as it came
  std::string ParentPath;     // not displayed
  std::vector<FileInfo> Files;
  std::string BaseDir;
};

}  // namespace mossgate::pages
