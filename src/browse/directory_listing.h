// The directory page for a directory of the served tree: one row per entry
// that does not begin with ".", a parent entry above all but the root's,
// directories before files, sizes and local modification times.
#pragma once
#include <string>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "pages/page_data.h"

namespace mossgate::browse {

// Reads targetPath (one directory read, one lstat per visible entry; links
// are described, not followed) and answers with the directory page rendered
// for requestPath. When the directory cannot be read the answer is the error
// page, status 500, "读取目录失败: " and the failure. req is not consulted.
asio::awaitable<void> renderDirectoryListing(http::ResponseWriter& w, const http::Request& req,
                                             std::string targetPath, std::string requestPath,
                                             std::string baseDir);

// The data of that page, or the failure text ("open /srv/x: permission
// denied") with an empty listing. Exposed for tests.
struct ListingResult {
  pages::DirectoryListing listing;
  std::string error;
};
ListingResult buildDirectoryListing(const std::string& targetPath, const std::string& requestPath,
                                    const std::string& baseDir);

// The URL path of the parent entry for requestPath: /a/b and /a/b/ give
// "/a/", /a and /a/ give "/".
std::string parentEntryPath(const std::string& requestPath);

}  // namespace mossgate::browse
