// The three paths of a GET request: the request path (the decoded URL path
// with a leading "/"), its clean form, and the target path inside the served
// tree; and the containment test that guards the join.
//   resolveRequestPaths("/a/./b//", "/srv") -> {"/a/./b//", "/a/b", "/srv/a/b"}
#pragma once
#include <string>
#include <string_view>

namespace mossgate::server {

struct RequestPaths {
  std::string requestPath;  // shown in messages, as the client asked for it
  std::string cleanPath;    // "/" and the request path, cleaned
  std::string targetPath;   // baseDir, "/" and the clean path, cleaned
  friend bool operator==(const RequestPaths&, const RequestPaths&) = default;
};

RequestPaths resolveRequestPaths(std::string_view urlPath, std::string_view baseDir);

// True when targetPath begins with exactly the bytes of baseDir. A test on the
// text only: it asks for no separator after the prefix.
bool isInsideBase(std::string_view targetPath, std::string_view baseDir);

}  // namespace mossgate::server
