#include "upload/upload_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include "base/path.h"
#include "base/query.h"
#include "base/request_paths.h"
#include "base/sys_file.h"
#include "http/blocking.h"
#include "http/reply.h"
#include "pages/render_template.h"
#include "upload/content_disposition.h"
#include "upload/multipart_reader.h"
#include "upload/replacement_file.h"
#include "upload/upload_rules.h"

namespace mossgate::upload {
namespace {

// Reads a part to its end and throws its bytes away, for as long as the
// client keeps sending: a read that brings nothing within stall is cancelled
// (the body is then broken, so the connection closes after the request), and
// a failure ends it too. A refused part never holds a connection for the
// request's whole time-out.
asio::awaitable<void> discardRest(http::BodyReader& part, std::chrono::milliseconds stall) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<char> sink(kCopyBufferSize);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(stall);
    // Each operand named first: GCC 12 mishandles temporaries in a co_await.
    auto read = part.read(sink);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = std::move(read) || std::move(wait);
    const auto done = co_await std::move(first);
    if (done.index() == 1) co_return;  // stalled
    if (std::get<0>(done).ec) co_return;
  }
}

// Why a part was not stored: reading it from the body, or a file operation.
using StoreError = std::variant<error_code, base::SysError>;

std::string describe(const StoreError& e) {
  if (const auto* file = std::get_if<base::SysError>(&e)) return base::describe(*file);
  return std::get<error_code>(e).message();
}

// How far the writer may run ahead of a data sync still in progress before
// it waits for it: a disk much slower than the client then slows the
// client, and the final sync has at most about this much left to write.
// The syncs run back to back either way, each covering what has been written
// since the last began; waiting sooner held the client back for little: a
// 1 GiB upload at 388 MB/s waiting at 128 MiB ahead (final sync 0.06-0.3 s),
// about 390 MB/s at 256 MiB (0.3-0.5 s), 395-449 MB/s at 512 MiB or never
// (up to 1 s).
constexpr std::int64_t kSyncsBehind = 8;

// Writes the part into the file straight from the reader's buffer, counting
// it into the upload's record: the number of bytes written, or the first
// read, write or sync failure. Every settings.syncStep bytes the data written
// so far is synced in the background (one sync at a time per upload; the
// server's background thread takes the uploads' syncs in turn) while the
// part goes on arriving, so the sync at commit waits only for the last few MiB.
asio::awaitable<boost::system::result<std::int64_t, StoreError>> copyPart(MultipartReader& reader,
                                                                          progressReader& counting,
                                                                          ReplacementFile& file,
                                                                          const UploadSettings& settings) {
  using Copied = boost::system::result<std::int64_t, StoreError>;
  http::BlockingTask sync;
  // Written on the pool, read here only once the task is seen to have ended.
  auto syncOutcome = std::make_shared<ReplacementFile::Outcome>();
  std::int64_t syncedTo = 0;  // the running or last sync covers the bytes before this
  const auto syncFailure = [&]() -> std::optional<StoreError> {
    if (*syncOutcome) return std::nullopt;
    return StoreError(syncOutcome->error());
  };
  while (true) {
    const MultipartReader::InPlace r = co_await reader.readPartInPlace();
    if (!r.bytes.empty()) {
      if (auto wrote = file.write(r.bytes); !wrote) {
        Copied failed(boost::system::in_place_error, wrote.error());
        co_return failed;
      }
      counting.count(r.bytes.size());
    }
    if (r.ec == asio::error::eof) break;
    if (r.ec) {
      Copied failed(boost::system::in_place_error, r.ec);
      co_return failed;
    }
    const std::int64_t ahead = file.written() - syncedTo;
    if (ahead < settings.syncStep) continue;
    if (sync.running() && ahead >= kSyncsBehind * settings.syncStep) co_await sync.wait();
    if (sync.running()) continue;
    if (const auto failure = syncFailure()) {
      Copied failed(boost::system::in_place_error, *failure);
      co_return failed;
    }
    auto next = file.dataSync();
    if (!next) continue;
    auto task = std::make_shared<ReplacementFile::DataSync>(std::move(*next));
    // Named first: GCC 12 mishandles temporaries in a co_await.
    std::function<void()> work = [task, syncOutcome] { *syncOutcome = task->run(); };
    co_await sync.start(std::move(work));
    syncedTo = file.written();
  }
  // The commit's sync decides only after this one: a failure it reported
  // may not be reported again.
  co_await sync.wait();
  if (const auto failure = syncFailure()) {
    Copied failed(boost::system::in_place_error, *failure);
    co_return failed;
  }
  co_return file.written();
}

// An upload that was stored: its record and the bytes written; no record
// when the form had no "file" part.
struct Stored {
  std::shared_ptr<UploadProgress> record{};
  std::int64_t written = 0;
};

// Why an upload was not stored, one case a way, each with what its page and
// its records need: the status, whether the rest of the refused part is read
// after the page, and the cause the page's words are made from.
struct NotADirectory {
  static constexpr int kStatus = 400;
};
struct NotMultipart {
  static constexpr int kStatus = 400;
  BoundaryError why;
};
// Also marks whatever record the request's ID names.
struct BrokenBody {
  static constexpr int kStatus = 500;
  error_code ec;
};
struct BadFileName {
  static constexpr int kStatus = 400;
  static constexpr bool kPartLeft = true;
};
struct NotCreated {
  static constexpr int kStatus = 500;
  static constexpr bool kPartLeft = true;
  base::SysError error;
  std::shared_ptr<UploadProgress> record;
};
struct NotSaved {
  static constexpr int kStatus = 500;
  StoreError error;
  std::shared_ptr<UploadProgress> record;
};
using UploadFailure = std::variant<NotADirectory, NotMultipart, BrokenBody, BadFileName, NotCreated, NotSaved>;

// Each one is named before its co_return: GCC 12 may destroy temporaries of
// a co_return expression twice.
using UploadResult = boost::system::result<Stored, UploadFailure>;

UploadResult failed(UploadFailure failure) { return UploadResult(boost::system::in_place_error, std::move(failure)); }

std::string_view boundaryErrorText(BoundaryError e) {
  return e == BoundaryError::noBoundary ? "no multipart boundary param in Content-Type"
                                        : "request Content-Type isn't multipart/form-data";
}

// The words of the page and of the records a failure marks.
std::string failureText(const UploadFailure& failure) {
  struct Words {
    std::string operator()(const NotADirectory&) const { return "上传失败：目标路径不是目录"; }
    std::string operator()(const NotMultipart& f) const {
      return "无法解析上传表单: " + std::string(boundaryErrorText(f.why));
    }
    std::string operator()(const BrokenBody& f) const { return "处理上传内容错误: " + f.ec.message(); }
    std::string operator()(const BadFileName&) const { return "上传失败：无效文件名"; }
    std::string operator()(const NotCreated& f) const { return "创建文件失败: " + base::describe(f.error); }
    std::string operator()(const NotSaved& f) const { return "保存文件失败: " + describe(f.error); }
  };
  return std::visit(Words{}, failure);
}

int failureStatus(const UploadFailure& failure) {
  return std::visit([](const auto& f) { return f.kStatus; }, failure);
}

bool leavesPart(const UploadFailure& failure) {
  return std::visit([](const auto& f) { return requires { f.kPartLeft; }; }, failure);
}

// The upload's own record, when it made one before failing.
std::shared_ptr<UploadProgress> ownRecord(const UploadFailure& failure) {
  return std::visit(
      [](const auto& f) -> std::shared_ptr<UploadProgress> {
        if constexpr (requires { f.record; }) return f.record;
        else return nullptr;
      },
      failure);
}

// A stored record whose upload may still be cut off without an outcome: the
// server stops, and the upload's frame is destroyed where it waits. The
// record then reads as failed and complete, as after a lost connection.
class AbandonedRecord {
 public:
  AbandonedRecord(ProgressRegistry& registry, std::shared_ptr<UploadProgress> record)
      : registry_(registry), record_(std::move(record)) {}
  AbandonedRecord(const AbandonedRecord&) = delete;
  AbandonedRecord& operator=(const AbandonedRecord&) = delete;
  ~AbandonedRecord() {
    if (!record_) return;
    const std::string message = "保存文件失败: " + error_code(asio::error::operation_aborted).message();
    registry_.update(*record_, [&](UploadProgress& p) {
      p.Error = message;
      p.Complete = true;
    });
  }
  // The upload has an outcome; the record is the caller's to finish.
  std::shared_ptr<UploadProgress> release() { return std::move(record_); }

 private:
  ProgressRegistry& registry_;
  std::shared_ptr<UploadProgress> record_;
};

// Checks the target directory and the body's type, then stores the first
// "file" part. Reads the body through reader, which the caller keeps so that
// a refused part can be read to its end after the reply; makes a progress ID
// when the request names none.
asio::awaitable<UploadResult> storeUpload(const http::Request& req, const std::string& baseDir,
                                            ProgressRegistry& registry, const UploadSettings& settings,
                                            std::string& progressId, std::optional<MultipartReader>& reader) {
  const base::RequestPaths paths = base::resolveRequestPaths(req.path, baseDir, req.cleanPath);
  if (const auto st = base::statPath(paths.targetPath, base::Links::Follow); !st || !S_ISDIR(st->st_mode)) {
    UploadResult outcome = failed(NotADirectory{});
    co_return outcome;
  }

  const auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) {
    UploadResult outcome = failed(NotMultipart{.why = boundary.error()});
    co_return outcome;
  }
  if (progressId.empty()) progressId = registry.makeId();

  reader.emplace(req.body(), *boundary);
  while (true) {
    const error_code ec = co_await reader->nextPart();
    if (ec == asio::error::eof) {  // no "file" part
      UploadResult outcome = Stored{};
      co_return outcome;
    }
    if (ec) {
      UploadResult outcome = failed(BrokenBody{.ec = ec});
      co_return outcome;
    }
    if (formName(reader->header().get("Content-Disposition")) != "file") continue;  // skipped by nextPart

    const std::optional<std::string> fileName =
        uploadFileName(dispositionFileName(reader->header().get("Content-Disposition")));
    if (!fileName) {
      UploadResult outcome = failed(BadFileName{});
      co_return outcome;
    }
    auto record = std::make_shared<UploadProgress>();
    record->FileName = shownFileName(*fileName);
    record->Total = expectedTotal(reader->header().get("Content-Length"), req.contentLength);
    record->Created = registry.now();
    registry.store(progressId, record);

    if (fileName->size() > kMaxFileNameBytes) {
      // Refused as creating it would be ("file name too long"; a NUL is an
      // invalid argument first), with the name cut short in the record, the
      // text and the page.
      const int err = fileName->find('\0') != std::string::npos ? EINVAL : ENAMETOOLONG;
      const base::SysError refused{base::errnoCode(err), "open", base::joinPath(paths.targetPath, record->FileName)};
      UploadResult outcome = failed(NotCreated{.error = refused, .record = record});
      co_return outcome;
    }
    const std::string destination = base::joinPath(paths.targetPath, *fileName);
    progressReader counting(reader->part(), record, registry);

    // From here until the outcome is handed back, a frame destroyed at a
    // suspension (the server stopping) leaves the record failed; the file's
    // own destructor removes what it wrote.
    AbandonedRecord abandoned{registry, record};
    ReplacementFile file(settings.files);
    if (const auto opened = file.open(paths.targetPath, destination); !opened) {
      UploadResult outcome = failed(NotCreated{.error = opened.error(), .record = abandoned.release()});
      co_return outcome;
    }

    const auto copied = co_await copyPart(*reader, counting, file, settings);
    // A failed copy gives its space back before the rest of the part is read.
    if (!copied) file.abandon();
    co_await discardRest(reader->part(), settings.drainStall);
    std::optional<StoreError> failure;
    if (!copied) {
      failure = copied.error();
    } else {
      // The syncs wait for the disk, a large upload's for a good part of a
      // second: off the loop, whose other clients go on being served.
      std::optional<ReplacementFile::Outcome> committed;
      const std::function<void()> commit = [&] { committed.emplace(file.commit()); };
      co_await http::runBlocking(commit);
      // Not durable is not stored: a failed sync fails the upload like a
      // failed write.
      if (!*committed) failure = committed->error();
    }
    if (failure) {
      UploadResult outcome = failed(NotSaved{.error = *failure, .record = abandoned.release()});
      co_return outcome;
    }
    UploadResult stored = Stored{.record = abandoned.release(), .written = *copied};
    co_return stored;  // only the first "file" part is stored
  }
}

}  // namespace

asio::awaitable<void> handleFileUpload(http::ResponseWriter& w, const http::Request& req, std::string baseDir,
                                       ProgressRegistry& registry, UploadSettings settings) {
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
  std::optional<MultipartReader> reader;
  const UploadResult outcome = co_await storeUpload(req, baseDir, registry, settings, progressId, reader);

  // The record first, then the reply, then what is left of a refused part.
  if (outcome) {
    if (outcome->record) {
      registry.update(*outcome->record, [&](UploadProgress& p) {
        p.Current = p.Total = outcome->written;
        p.Percent = 100;
        p.Complete = true;
      });
    }
    w.header().set("Location", redirectLocation(req.path));
    w.writeHeader(303);
    co_return;
  }
  const UploadFailure failure = outcome.error();
  const std::string message = failureText(failure);
  const auto markFailed = [&](UploadProgress& p) {
    p.Error = message;
    p.Complete = true;
  };
  if (std::holds_alternative<BrokenBody>(failure)) registry.updateStored(progressId, markFailed);
  if (const auto record = ownRecord(failure)) registry.update(*record, markFailed);
  co_await pages::renderError(w, req, message, failureStatus(failure));
  if (leavesPart(failure)) co_await discardRest(reader->part(), settings.drainStall);
}

}  // namespace mossgate::upload
