// What the directory page shows: the page's own values and its rows. Plain
// values, built for one reply.
#pragma once
#include <string>
#include <string_view>

namespace mossgate::pages {

struct DirectoryListing {
  std::string Title;          // "目录列表: " + request path
  std::string DirectoryPath;  // the request path as it came
  std::string BaseDir;
};

// One row as the page shows it. The texts belong to whoever made the row and
// must outlive its rendering: a listing makes its rows one at a time from
// compact records and never holds them all.
struct FileInfo {
  std::string_view Name;          // the entry's name as the directory holds it
  std::string_view Path;          // URL path the row links to, not percent-encoded
  std::string_view Size;          // "-" for directories, else formatFileSize text
  std::string_view ModifiedTime;  // "YYYY-MM-DD HH:MM", local time; empty for the parent entry
  bool IsDir = false;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

}  // namespace mossgate::pages
