/*
 * Works out the clean, target and redirect paths of a decoded URL path. The path is cleaned as a
 * rooted one before it is joined to baseDir, so ".." stops at its root: "/../x" under "/srv" gives
 * "/srv/x". A caller that holds redirectPath's answer passes it as cleaned and saves the second
 * cleaning.
 */
#include "base/request_paths.h"

#include "base/path.h"

namespace mossgate::base {

namespace {

std::string rootedPath(std::string_view urlPath) {
  std::string rooted;
  rooted.reserve(urlPath.size() + 1);
  if (urlPath.empty() || urlPath.front() != '/') rooted.push_back('/');
  rooted.append(urlPath);
  return rooted;
}

}  // namespace

// cleaned must be redirectPath's answer for the same urlPath: a ".." left in it would climb above
// baseDir in the join.
RequestPaths resolveRequestPaths(std::string_view urlPath, std::string_view baseDir, std::string_view cleaned) {
  RequestPaths paths;
  paths.requestPath = rootedPath(urlPath);
  if (!cleaned.empty()) {
    // redirectPath's form: the same clean path, a trailing "/" kept.
    if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.remove_suffix(1);
    paths.cleanPath.assign(cleaned);
    paths.targetPath = joinPath(baseDir, paths.cleanPath);
    return paths;
  }
  std::string rooted;
  rooted.reserve(paths.requestPath.size() + 1);
  rooted += '/';
  rooted += paths.requestPath;
  paths.cleanPath = cleanPath(rooted);
  paths.targetPath = joinPath(baseDir, paths.cleanPath);
  return paths;
}

void resolveTargetPath(std::string_view urlPath, std::string_view baseDir, std::string_view cleaned,
                       std::pmr::string& out) {
  // Empty can stand for "not given" because redirectPath returns at least "/".
  if (cleaned.empty()) {
    out = resolveRequestPaths(urlPath, baseDir).targetPath;
    return;
  }
  // As resolveRequestPaths: redirectPath's form, its trailing "/" set aside.
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.remove_suffix(1);
  joinPath(baseDir, cleaned, out);
}

bool isInsideBase(std::string_view targetPath, std::string_view baseDir) {
  return targetPath.size() >= baseDir.size() && targetPath.substr(0, baseDir.size()) == baseDir;
}

std::string redirectPath(std::string_view urlPath) {
  // Already clean, with or without one trailing "/": itself.
  if (isCleanRootedPath(urlPath)) return std::string(urlPath);
  // The size test keeps "//" out: without its last slash it is the clean "/", and it would be
  // returned unchanged.
  if (urlPath.size() > 2 && urlPath.back() == '/' && isCleanRootedPath(urlPath.substr(0, urlPath.size() - 1)))
    return std::string(urlPath);
  const std::string rooted = rootedPath(urlPath);
  std::string clean = cleanPath(rooted);
  // The root already ends in its slash, so "/a/../" gives "/" and not "//".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace mossgate::base
