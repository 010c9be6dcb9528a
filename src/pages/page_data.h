// The records the two pages display: the error page's message and status,
// and a directory page with its rows. Plain values, built for one reply.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mossgate::pages {

struct ErrorPage {
  std::string Message;
  std::int64_t StatusCode = 0;
};

// One row of a directory page.
struct FileInfo {
  std::string Name;          // the entry's name as the directory holds it
  std::string Path;          // URL path the row links to, not percent-encoded
  std::string Size;          // "-" for directories, else formatFileSize text
  std::string ModifiedTime;  // "YYYY-MM-DD HH:MM", local time; empty for the parent entry
  bool IsDir = false;
  bool IsParent = false;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct DirectoryListing {
  std::string Title;          // "目录列表: " + request path
  std::string DirectoryPath;  // the request path as it came
  std::string ParentPath;     // not displayed
  std::vector<FileInfo> Files;
  std::string BaseDir;
};

}  // namespace mossgate::pages
