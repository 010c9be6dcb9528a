// The paths worked out from a request's decoded URL path, in one place for
// the router, the request handler and the upload handler: the request path
// (with a leading "/"), its clean form, the target path inside the served
// tree, the containment test that guards the join, and the clean form a
// request is redirected to.
//   resolveRequestPaths("/a/./b//", "/srv") -> {"/a/./b//", "/a/b", "/srv/a/b"}
//   redirectPath("/a/./b//")                 -> "/a/b/"
#pragma once
#include <memory_resource>
#include <string>
#include <string_view>

namespace mossgate::base {

struct RequestPaths {
  std::string requestPath;  // shown in messages, as the client asked for it
  std::string cleanPath;    // "/" and the request path, cleaned
  std::string targetPath;   // baseDir, "/" and the clean path, cleaned
  friend bool operator==(const RequestPaths&, const RequestPaths&) = default;
};

// cleaned: redirectPath(urlPath) when the caller has it already (it is then
// not worked out again).
RequestPaths resolveRequestPaths(std::string_view urlPath, std::string_view baseDir, std::string_view cleaned = {});

// Only the target path of resolveRequestPaths, into out, in out's own memory
// (a request's arena): what a download needs.
void resolveTargetPath(std::string_view urlPath, std::string_view baseDir, std::string_view cleaned,
                       std::pmr::string& out);

// True when targetPath begins with exactly the bytes of baseDir. A test on the
// text only: it asks for no separator after the prefix.
bool isInsideBase(std::string_view targetPath, std::string_view baseDir);

// The request path rooted and cleaned, with a trailing "/" kept when it had
// one: where the router sends an unclean path, and where an upload's 303
// goes back to.
std::string redirectPath(std::string_view urlPath);

}  // namespace mossgate::base
