#include "upload/upload_handler.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include <boost/asio/error.hpp>

#include "base/path.h"
#include "base/query.h"
#include "base/sys_file.h"
#include "http/reply.h"
#include "pages/render_template.h"
#include "upload/content_disposition.h"
#include "upload/multipart_reader.h"
#include "upload/replacement_file.h"
#include "upload/upload_rules.h"

namespace mossgate::upload {
namespace {

// Reads a part to its end and throws its bytes away; a failure ends it too.
asio::awaitable<void> discardRest(http::BodyReader& part) {
  std::vector<char> sink(kCopyBufferSize);
  while (true) {
    const http::ReadResult r = co_await part.read(sink);
    if (r.ec) co_return;
  }
}

void markFailed(UploadProgress& p, const std::string& message) {
  p.Error = message;
  p.Complete = true;
}

// Copies the part through the counting reader into the file. Empty on
// success (written holds the byte count), else the failure's description.
asio::awaitable<std::string> copyPart(progressReader& source, ReplacementFile& file, const std::string& destination,
                                      std::int64_t& written) {
  std::vector<char> buf(kCopyBufferSize);
  while (true) {
    const http::ReadResult r = co_await source.read(buf);
    if (r.n > 0) {
      if (const int err = file.write({buf.data(), r.n})) {
        std::string failure = base::describe({base::errnoCode(err), "write", destination});
        co_return failure;
      }
      written += static_cast<std::int64_t>(r.n);
    }
    if (r.ec == asio::error::eof) co_return std::string{};
    if (r.ec) co_return r.ec.message();
  }
}

}  // namespace

asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir) {
  co_await handleFileUpload(w, req, std::move(baseDir), progressRegistry());
}

asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir,
                                       ProgressRegistry& registry) {
  const auto headerIfSent = [&](std::string_view name) {
    return req.hasHeader(name) ? std::optional<std::string_view>(req.header(name)) : std::nullopt;
  };
  if (isCrossSiteUpload(headerIfSent("Sec-Fetch-Site"), headerIfSent("Origin"), req.header("Host"))) {
    // Another site's page would write into the tree through the visitor's
    // browser. Nothing of the body is read, so the connection closes.
    w.header().set("Connection", "close");
    co_await http::plainError(w, "禁止访问", 403);
    co_return;
  }

  std::string progressId = base::queryValue(req.rawQuery, "progressId").value_or(std::string{});

  std::string requestPath = req.path;
  if (requestPath.empty() || requestPath.front() != '/') requestPath.insert(0, "/");
  const std::string cleanPath = base::cleanPath("/" + requestPath);
  const std::string targetPath = base::joinPath(baseDir, cleanPath);
  if (const auto st = base::statPath(targetPath, base::Links::Follow); !st || !S_ISDIR(st->st_mode)) {
    co_await pages::renderError(w, req, "上传失败：目标路径不是目录", 400);
    co_return;
  }

  const MultipartBoundary boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary.error.empty()) {
    co_await pages::renderError(w, req, "无法解析上传表单: " + boundary.error, 400);
    co_return;
  }
  if (progressId.empty()) progressId = registry.makeId();

  MultipartReader reader(req.body(), boundary.boundary);
  while (true) {
    const error_code ec = co_await reader.nextPart();
    if (ec == asio::error::eof) break;
    if (ec) {
      const std::string message = "处理上传内容错误: " + ec.message();
      registry.updateStored(progressId, [&](UploadProgress& p) { markFailed(p, message); });
      co_await pages::renderError(w, req, message, 500);
      co_return;
    }
    if (formName(reader.header().get("Content-Disposition")) != "file") continue;  // skipped by nextPart

    const std::optional<std::string> fileName =
        uploadFileName(dispositionFileName(reader.header().get("Content-Disposition")));
    if (!fileName) {
      co_await pages::renderError(w, req, "上传失败：无效文件名", 400);
      co_await discardRest(reader.part());
      co_return;
    }
    const std::string destination = base::joinPath(targetPath, *fileName);

    auto record = std::make_shared<UploadProgress>();
    record->FileName = *fileName;
    record->Total = expectedTotal(reader.header().get("Content-Length"), req.contentLength);
    record->Created = registry.now();
    registry.store(progressId, record);
    progressReader counting(reader.part(), record, registry);

    ReplacementFile file;
    if (std::string err = file.open(targetPath, destination); !err.empty()) {
      const std::string message = "创建文件失败: " + err;
      registry.update(*record, [&](UploadProgress& p) { markFailed(p, message); });
      co_await pages::renderError(w, req, message, 500);
      co_await discardRest(reader.part());
      co_return;
    }

    std::int64_t written = 0;
    std::string failure = co_await copyPart(counting, file, destination, written);
    file.close();
    co_await discardRest(reader.part());
    if (failure.empty()) {
      failure = file.commit();
    } else {
      file.abandon();
    }

    if (!failure.empty()) {
      const std::string message = "保存文件失败: " + failure;
      registry.update(*record, [&](UploadProgress& p) { markFailed(p, message); });
      co_await pages::renderError(w, req, message, 500);
      co_return;
    }
    registry.update(*record, [&](UploadProgress& p) {
      p.Current = p.Total = written;
      p.Percent = 100;
      p.Complete = true;
    });
    break;  // only the first "file" part is stored
  }

  w.header().set("Location", redirectLocation(req.path));
  w.writeHeader(303);
}

}  // namespace mossgate::upload
