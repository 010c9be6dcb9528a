/*
 * Derives three paths from one URL path: the request path as asked for, its cleaned form, and the
 * target made by joining that form to the base directory.
 */
#include "server/request_paths.h"

#include "base/path.h"

namespace mossgate::server {

RequestPaths resolveRequestPaths(std::string_view urlPath, std::string_view baseDir) {
  RequestPaths paths;
  paths.requestPath.reserve(urlPath.size() + 1);
  // Ensures a leading slash: "a/b" becomes "/a/b" and an empty path "/".
  if (urlPath.empty() || urlPath.front() != '/') paths.requestPath.push_back('/');
  paths.requestPath.append(urlPath);
  std::string rooted;
  rooted.reserve(paths.requestPath.size() + 1);
  rooted += '/';
  rooted += paths.requestPath;
  paths.cleanPath = base::cleanPath(rooted);
  paths.targetPath = base::joinPath(baseDir, paths.cleanPath);
  return paths;
}

bool isInsideBase(std::string_view targetPath, std::string_view baseDir) {
  return targetPath.size() >= baseDir.size() && targetPath.substr(0, baseDir.size()) == baseDir;
}

}  // namespace mossgate::server
