// The progress query: "/upload-progress?id=..." answers the upload's record
// as one line of JSON, or a plain-text refusal.
//   {"filename":"a.txt","total":0,"current":0,"percent":0,"complete":false,"error":""}
#pragma once
#include <string>
#include <string_view>

#include "http/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "upload/progress.h"

namespace mossgate::upload {

// Backslash and double quote escaped, BS FF LF CR TAB as \b \f \n \r \t, other
// bytes below 0x20 as \u00xx (lower case); every other byte unchanged, also
// non-ASCII text and bytes that are not UTF-8.
std::string escapeJSON(std::string_view text);

// The progress document of a record.
std::string progressDocument(const UploadProgress& p);

// Answers every method the same way: 400 "缺少进度ID" without an "id" (or with
// an empty first one), 404 "未找到上传进度" when no record is stored under it,
// else the document with Content-Type "application/json".
asio::awaitable<void> handleUploadProgress(http::ResponseWriter& w, const http::Request& req,
                                           const ProgressRegistry& registry);

}  // namespace mossgate::upload
