/*
 * Looks up the record a query names and replies with a copy of it, built into a single JSON object
 * by hand. Only the file name and the error text go through the escaper; the numbers and the flag
 * cannot contain a character that needs it.
 */
#include "upload/progress_endpoint.h"

#include "base/query.h"
#include "http/reply.h"

namespace mossgate::upload {

std::string escapeJSON(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // this test and UTF-8 text would be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0x0F];
          out += kHex[c & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string progressDocument(const UploadProgress& p) {
  std::string doc = "{\"filename\":\"";
  doc += escapeJSON(p.FileName);
  doc += "\",\"total\":" + std::to_string(p.Total);
  doc += ",\"current\":" + std::to_string(p.Current);
  doc += ",\"percent\":" + std::to_string(p.Percent);
  doc += p.Complete ? ",\"complete\":true" : ",\"complete\":false";
  doc += ",\"error\":\"";
  doc += escapeJSON(p.Error);
  doc += "\"}";
  return doc;
}

asio::awaitable<void> handleUploadProgress(http::ResponseWriter& w, const http::Request& req,
                                           const ProgressRegistry& registry) {
  const std::optional<std::string> id = base::queryValue(req.rawQuery, "id");
  if (!id || id->empty()) {
    co_await http::plainError(w, "缺少进度ID", 400);
    co_return;
  }
  // A copy, so no registry lock is held while the reply is written and the upload can go on
  // counting.
  const std::optional<UploadProgress> copy = registry.snapshot(*id);
  if (!copy) {
    co_await http::plainError(w, "未找到上传进度", 404);
    co_return;
  }
  w.header().set("Content-Type", "application/json");
  (void)co_await w.write(progressDocument(*copy));
}

}  // namespace mossgate::upload
