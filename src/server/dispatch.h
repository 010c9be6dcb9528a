// The request handler bound to the served directory: admits GET, HEAD and
// POST, hands uploads on, maps a GET's path into the tree and answers with the
// directory page, the file, or a refusal. HEAD is answered exactly as GET,
// without the body.
//   any other method         -> 405 "方法不允许" (plain text), Allow: GET, HEAD, POST
//   POST, whatever its path  -> the upload handler
//   GET outside baseDir      -> 403 "禁止访问" (plain text)
//   GET for a missing path   -> 404 error page "文件未找到: <request path>"
//   GET, metadata unreadable -> 500 error page "无法访问文件: stat <target>: <reason>"
#pragma once
#include <string>

#include "http/handler.h"
#include "upload/progress.h"

namespace mossgate::server {

// baseDir: the absolute, clean path of the served directory, kept for the
// life of the handler.
http::Handler makeHandler(std::string baseDir, upload::ProgressRegistry& progress);

}  // namespace mossgate::server
