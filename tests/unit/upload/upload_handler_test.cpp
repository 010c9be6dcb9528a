/*
 * Runs the upload handler against a temporary directory and checks the reply, the files on disk
 * and the progress record together. A test describes a request as an Upload; run builds the
 * headers, body and recording writer from it, drives the coroutine to its end and returns what was
 * sent and read. The registry lives as long as the fixture, so a test can read a record afterwards
 * or upload again under the same ID. Hooks on body reads show the state midway, and replaceable
 * sync calls make the disk fail on demand.
 */
#include "upload/upload_handler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>


#include "support/case_printer.h"
#include "support/test_support.h"
#include "test_body.h"
#include "upload/multipart_error.h"

namespace mossgate::upload {
namespace {

using ::mossgate::testing::PrintTo;

using testing::TempTree;

constexpr const char* kBoundary = "----b0undary";

// Writes one part: delimiter line, headers, blank line, content. extra holds whole header lines
// and must bring a CRLF for each, since the CRLF added after it is the blank line that ends the
// headers. The CRLF after the content belongs to the next delimiter, not to the content, so a part
// with no closing() behind it is a body cut short.
std::string part(std::string_view disposition, std::string_view content, std::string_view extra = "") {
  std::string out = "--";
  out += kBoundary;
  out += "\r\nContent-Disposition: ";
  out += disposition;
  out += "\r\n";
  out += extra;
  out += "\r\n";
  out += content;
  out += "\r\n";
  return out;
}
// The name goes in as it is, without escaping, so it must not hold a quote. A NUL inside it
// survives, because the view carries its length.
std::string fileDisposition(std::string_view fileName) {
  return "form-data; name=\"file\"; filename=\"" + std::string(fileName) + "\"";
}
std::string closing() { return std::string("--") + kBoundary + "--\r\n"; }
std::string multipartType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// A file that cannot be opened reads as an empty string, so the tests compare against content that
// is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
// Names in dir that begin with the hidden upload prefix.
int leftoverTemporaries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with(".mossgate-upload-")) ++n;
    ::closedir(d);
  }
  return n;
}

// One request. The defaults make a valid upload to the root, so a case names only what it changes;
// designated initialisers must keep the order of these fields. declared is the request's length,
// and left empty it means that none was given. chunk is the most bytes one body read hands out.
struct Upload {
  std::string path = "/";
  std::string query{};
  std::string contentType = multipartType();
  std::string body{};
  std::optional<std::int64_t> declared{};
  std::size_t chunk = 1000;
  std::function<void(std::size_t)> onRead{};
  FileCalls calls{};
  std::int64_t syncStep = UploadSettings{}.syncStep;
};

class UploadHandlerTest : public ::testing::Test {
 protected:
  struct Outcome {
    // Stays 0 when the handler sent nothing at all.
    int status = 0;
    std::string location, page;
    std::size_t consumed = 0;
    int reads = 0;
  };

  Outcome run(Upload u) {
    http::Headers fields;
    // An empty content type stands for a request without the header, not for a header with an
    // empty value.
    if (!u.contentType.empty()) fields.set("Content-Type", u.contentType);
    test::MemoryBody body(u.body, u.chunk);
    if (u.onRead) body.onRead(u.onRead);
    http::Request req(fields, body);
    req.method = "POST";
    req.path = u.path;
    req.rawQuery = u.query;
    req.contentLength = u.declared;
    test::RecordingWriter w;
    // The handler works on the locals above by reference, which holds because runAwaitable returns
    // only once the coroutine has ended.
    test::runAwaitable(handleFileUpload(w, req, tree_.path(), registry_, UploadSettings{.files = u.calls, .syncStep = u.syncStep}));
    return {w.status(), std::string(w.headers().get("Location")), w.body(), body.consumed(), body.reads()};
  }

  // GoogleTest builds a new fixture for each test, so each begins with an empty directory and with
  // IDs starting at prog_1. Within one test both carry over from run to run.
  TempTree tree_;
  ProgressRegistry registry_;
};

// The directory part of the sent name is dropped, and the part named note is passed over. No
// length was declared, so the total of 9 is the size of "PDF bytes" itself, set by the time the
// upload is complete; bytes of the skipped part are not counted.
TEST_F(UploadHandlerTest, StoresTheFileAndRedirects) {
  tree_.mkdir("docs");
  const auto r = run({.path = "/docs/", .query = "progressId=p1",
                      .body = part("form-data; name=\"note\"", "skip me") +
                              part(fileDisposition("sub/report.pdf"), "PDF bytes") + closing()});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.location, "/docs/");
  EXPECT_EQ(r.page, "");
  EXPECT_EQ(readFile(tree_.path("docs/report.pdf")), "PDF bytes");
  const auto rec = registry_.snapshot("p1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->FileName, "report.pdf");
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error, "");
  EXPECT_EQ(rec->Percent, 100);
  EXPECT_EQ(rec->Current, 9);
  EXPECT_EQ(rec->Total, 9);
  EXPECT_EQ(leftoverTemporaries(tree_.path("docs")), 0);
}

// One refused or broken upload. The two flags tell how far the handler got before it gave up:
// whether it made an ID and whether it touched the body.
struct FailureCase {
  std::string name;
  Upload upload;
  int status;
  std::string message;       // on the page (plain ASCII and Chinese only)
  bool counterUsed;          // a progress ID was made
  bool bodyRead;
};
class UploadFailureTest : public UploadHandlerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailureTest, AnswersWithTheErrorPage) {
  const auto& c = GetParam();
  // Serves two purposes: it is the target path that is not a directory, and the file that an
  // upload cut short must leave alone.
  tree_.write("a.txt", "old");
  const auto r = run(c.upload);
  EXPECT_EQ(r.status, c.status);
  EXPECT_NE(r.page.find(c.message), std::string::npos) << r.page;
  EXPECT_EQ(r.location, "");
  // Asking for the next ID shows whether the handler took one: the answer is prog_2 if it did and
  // prog_1 if not.
  EXPECT_EQ(registry_.makeId(), c.counterUsed ? "prog_2" : "prog_1");
  EXPECT_EQ(r.reads > 0, c.bodyRead);
  EXPECT_EQ(readFile(tree_.path("a.txt")), "old");
  EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
}

const std::string kFileBody = part(fileDisposition("b.txt"), "data") + closing();

// The first five cases fail on the path or the content type, before an ID is made or a byte read.
// The others need the body, so both flags are true. In the last, the headers and delimiter take 81
// bytes, so cutting at 90 leaves 9 of the 11 content bytes, and the 500 comes from saving rather
// than from finding the part.
INSTANTIATE_TEST_SUITE_P(
    All, UploadFailureTest,
    ::testing::Values(
        FailureCase{"TargetIsAFile", {.path = "/a.txt", .body = kFileBody}, 400, "上传失败：目标路径不是目录", false, false},
        FailureCase{"TargetMissing", {.path = "/nope/", .body = kFileBody}, 400, "上传失败：目标路径不是目录", false, false},
        FailureCase{"UrlEncoded", {.contentType = "application/x-www-form-urlencoded", .body = "a=b"}, 400,
                    "无法解析上传表单: request Content-Type isn", false, false},
        FailureCase{"NoContentType", {.contentType = "", .body = kFileBody}, 400,
                    "无法解析上传表单: request Content-Type isn", false, false},
        FailureCase{"NoBoundary", {.contentType = "multipart/form-data", .body = kFileBody}, 400,
                    "无法解析上传表单: no multipart boundary param in Content-Type", false, false},
        FailureCase{"EmptyBody", {.body = ""}, 500,
                    "处理上传内容错误: multipart: body ended before the closing boundary", true, true},
        FailureCase{"DotDotName", {.body = part(fileDisposition(".."), "x") + closing()}, 400, "上传失败：无效文件名", true, true},
        FailureCase{"EmptyName", {.body = part(fileDisposition(""), "x") + closing()}, 400, "上传失败：无效文件名", true, true},
        FailureCase{"NoFileNameParam", {.body = part("form-data; name=\"file\"", "x") + closing()}, 400,
                    "上传失败：无效文件名", true, true},
        FailureCase{"CutInsidePart", {.body = part(fileDisposition("a.txt"), "new content").substr(0, 90)}, 500,
                    "保存文件失败: multipart: body ended inside a part", true, true}),
    [](const auto& p) { return p.param.name; });

// An upload without a file still succeeds. Each of the two runs takes an ID but stores no record,
// so the registry stays empty while the next ID is prog_3.
TEST_F(UploadHandlerTest, NoFilePartRedirectsAndStoresNothing) {
  for (const std::string& body : {closing(), part("form-data; name=\"other\"", "x") + closing()}) {
    const auto r = run({.path = "/", .body = body});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.location, "/");
    EXPECT_EQ(registry_.size(), 0u);
  }
  EXPECT_EQ(registry_.makeId(), "prog_3");
}

TEST_F(UploadHandlerTest, OnlyTheFirstFilePartIsStoredAndTheRestNotRead) {
  const std::string second = part(fileDisposition("second.txt"), std::string(100000, 's')) + closing();
  const std::string body = part(fileDisposition("first.txt"), "one") + second;
  const auto r = run({.body = body, .chunk = 100});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(readFile(tree_.path("first.txt")), "one");
  EXPECT_FALSE(exists(tree_.path("second.txt")));
  // The second part alone is over 100,000 bytes, so consuming less than half shows that the
  // handler stops soon after the first file instead of draining the body.
  EXPECT_LT(r.consumed, body.size() / 2);
}

// A name made only of slashes leaves no file name, so the destination is the directory itself.
// Opening it fails before any content is counted, and the same message must reach both the page
// and the record.
TEST_F(UploadHandlerTest, DirectoryNameFailsBeforeReadingThePart) {
  const auto r = run({.query = "progressId=d", .body = part(fileDisposition("///"), std::string(50000, 'x')) + closing(),
                      .chunk = 100});
  const std::string message = "创建文件失败: open " + tree_.path() + ": is a directory";
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.page.find(message), std::string::npos);
  ASSERT_TRUE(registry_.snapshot("d"));
  EXPECT_EQ(registry_.snapshot("d")->Error, message);
  EXPECT_TRUE(registry_.snapshot("d")->Complete);
  EXPECT_EQ(registry_.snapshot("d")->Current, 0);  // nothing was counted
}

TEST_F(UploadHandlerTest, NulInFileNameCreatesNothing) {
  // The explicit length of 7 keeps the bytes after the NUL. A system call would see the name end
  // there, which is why the test also looks for a file called a.
  const std::string name("a\0b.txt", 7);
  const auto r = run({.query = "progressId=n", .body = part(fileDisposition(name), "x") + closing()});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(registry_.snapshot("n")->Error, "创建文件失败: open " + tree_.path() + "/" + name + ": invalid argument");
  EXPECT_FALSE(exists(tree_.path("a")));
  EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
}

TEST_F(UploadHandlerTest, CutOffUploadKeepsTheOldFileAndRecordsTheFailure) {
  tree_.write("a.txt", "old content");
  // 70,000 content bytes without a closing delimiter. Dropping the last 100 bytes removes the
  // final CRLF and 98 of the content, so 69,902 arrive before the body ends.
  const std::string body = part(fileDisposition("a.txt"), std::string(70000, 'n'));
  const auto r = run({.query = "progressId=c", .body = body.substr(0, body.size() - 100), .chunk = 1000});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(readFile(tree_.path("a.txt")), "old content");
  EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
  const auto rec = registry_.snapshot("c");
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error, "保存文件失败: " + make_error_code(MultipartError::truncatedPart).message());
  EXPECT_GT(rec->Current, 60000);  // what was counted stays
  EXPECT_LT(rec->Percent, 100);
}

TEST_F(UploadHandlerTest, ExistingFileIsReplacedWhole) {
  tree_.write("a.txt", "old content that is longer");
  EXPECT_EQ(run({.body = part(fileDisposition("a.txt"), "new") + closing()}).status, 303);
  EXPECT_EQ(readFile(tree_.path("a.txt")), "new");
}

// The link itself is replaced by a regular file; writing through it would have changed real.txt.
// lstat is needed here because stat would report on whatever the link points to.
TEST_F(UploadHandlerTest, SymlinkDestinationIsReplacedAndItsTargetUntouched) {
  tree_.write("real.txt", "keep me");
  tree_.symlink("real.txt", "link.txt");
  EXPECT_EQ(run({.body = part(fileDisposition("link.txt"), "uploaded") + closing()}).status, 303);
  EXPECT_EQ(readFile(tree_.path("real.txt")), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(tree_.path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(tree_.path("link.txt")), "uploaded");
}

// The part's own Content-Length wins over the request's, and one that does not parse gives 0
// without falling back to the 5,000,000 declared. Without it, 102,400 is taken off the request's
// length: 1,048,576 - 102,400 = 946,176, and exactly 102,400 leaves 0. Whatever was expected, a
// finished upload shows the real 3000.
TEST_F(UploadHandlerTest, ExpectedTotalFromPartOrDeclaredLength) {
  struct Case {
    std::string extra;
    std::optional<std::int64_t> declared;
    std::int64_t wantTotal;
  };
  for (const Case& c : {Case{"Content-Length: 4096\r\n", 5000000, 4096}, Case{"Content-Length: abc\r\n", 5000000, 0},
                        Case{"Content-Length: -5\r\n", {}, -5}, Case{"", 1048576, 946176}, Case{"", 102400, 0},
                        Case{"", {}, 0}}) {
    std::vector<std::int64_t> totals, percents;
    const std::string body = part(fileDisposition("t.bin"), std::string(3000, 't'), c.extra) + closing();
    const auto r = run({.query = "progressId=t", .body = body, .declared = c.declared, .chunk = 500,
                        .onRead = [&](std::size_t) {
                          // All rounds use the same ID, so until the new record is stored this
                          // finds the finished one of the round before; the Complete test keeps it
                          // out. The hook runs before the read returns to the handler, so the
                          // bytes of the current read are not counted yet.
                          if (auto rec = registry_.snapshot("t"); rec && !rec->Complete) {
                            totals.push_back(rec->Total);
                            percents.push_back(rec->Percent);
                          }
                        }});
    EXPECT_EQ(r.status, 303);
    ASSERT_FALSE(totals.empty()) << c.extra;
    EXPECT_EQ(totals.front(), c.wantTotal) << c.extra;
    if (c.wantTotal <= 0) {
      EXPECT_EQ(percents.back(), 0) << c.extra;
    }
    const auto rec = registry_.snapshot("t");
    EXPECT_EQ(rec->Total, 3000);
    EXPECT_EQ(rec->Current, 3000);
    EXPECT_EQ(rec->Percent, 100);
  }
}

TEST_F(UploadHandlerTest, PercentRisesAsTheBodyArrives) {
  std::vector<std::int64_t> seen;
  const std::string content(200000, 'p');
  run({.query = "progressId=r", .body = part(fileDisposition("p.bin"), content, "Content-Length: 200000\r\n") + closing(),
       .chunk = 10000, .onRead = [&](std::size_t) {
         if (auto rec = registry_.snapshot("r"); rec && !rec->Complete) seen.push_back(rec->Percent);
       }});
  // 200,000 bytes in chunks of 10,000 make about 20 reads, each worth some 5 percent, so more than
  // three values must lie strictly between 0 and 100. Equal neighbours are allowed.
  ASSERT_GT(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](auto p) { return p > 0 && p < 100; }), 3);
}

// The second body holds no part, so no new record replaces the first. The failure is written onto
// the record already under that ID, which then shows an error beside the 100 percent of the upload
// before it.
TEST_F(UploadHandlerTest, ReaderFailureMarksTheRecordAlreadyUnderTheId) {
  ASSERT_EQ(run({.query = "progressId=same", .body = part(fileDisposition("a.txt"), "x") + closing()}).status, 303);
  const auto r = run({.query = "progressId=same", .body = "garbage"});
  EXPECT_EQ(r.status, 500);
  const auto rec = registry_.snapshot("same");
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error, "处理上传内容错误: " + make_error_code(MultipartError::missingClosingBoundary).message());
  EXPECT_EQ(rec->Percent, 100);  // the earlier success keeps its counts
}

// The two characters are the UTF-8 bytes E6 96 87 and E6 A1 A3. They are escaped only in the
// header; the directory on disk keeps its raw name.
TEST_F(UploadHandlerTest, LocationEscapesNonAsciiInLowerCase) {
  tree_.mkdir("文档");
  const auto r = run({.path = "/文档/", .body = part(fileDisposition("a.txt"), "x") + closing()});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.location, "/%e6%96%87%e6%a1%a3/");
  EXPECT_EQ(readFile(tree_.path("文档/a.txt")), "x");
}

// ---------------------------------------------------------------- durability

int uploadSyncFailsEio(int) {
  // Fails as fdatasync and fsync do, with -1 and the reason in errno. The handler's message is
  // built from that reason, so errno must be set before returning.
  errno = EIO;
  return -1;
}
int uploadSyncFailsEnospc(int) {
  errno = ENOSPC;
  return -1;
}
int uploadSyncFailsEdquot(int) {
  errno = EDQUOT;
  return -1;
}

// Counts the syncs asked for, and of what: the file ('f') or a directory ('d').
std::string uploadSyncOrder;
int uploadSyncDataCounted(int fd) {
  // Logged before the real call, so the string shows the order in which syncs were asked for. It
  // is shared by the tests, and each must clear it before a run.
  uploadSyncOrder += 'f';
  return ::fdatasync(fd);
}
int uploadSyncDirectoryCounted(int fd) {
  struct stat st {};
  // The descriptor is checked rather than trusted to be a directory: anything else is logged as a
  // question mark and breaks the comparison.
  uploadSyncOrder += ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? 'd' : '?';
  return ::fsync(fd);
}

// One sync that fails. Fields of calls that a case leaves out keep their defaults, so only the
// named call is replaced.
struct SyncFailureCase {
  std::string name;
  FileCalls calls;
  std::string reason;     // the system's words for the failure
  bool directoryFailed;   // the directory's sync failed, after the rename
  // GoogleTest finds this through argument-dependent lookup and prints a failing case by its name
  // alone.
  friend void PrintTo(const SyncFailureCase& c, std::ostream* os) { *os << c.name; }
};
class UploadSyncFailureTest : public UploadHandlerTest, public ::testing::WithParamInterface<SyncFailureCase> {};

// A sync that fails is a failed upload like a failed write: the error page,
// the record failed and complete, nothing left behind. When the data could
// not be synced the old file stands untouched; when only the directory could
// not, the new file is already in place (the old one is gone by then) but the
// upload is still not reported stored.
TEST_P(UploadSyncFailureTest, FailsTheUpload) {
  const auto& c = GetParam();
  tree_.write("a.txt", "old content");
  const auto r = run({.query = "progressId=s", .body = part(fileDisposition("a.txt"), "new content") + closing(),
                      .calls = c.calls});
  // The path in the message is the final file's even while the data sits in a temporary one, and
  // the directory's when its sync fails.
  const std::string message = "保存文件失败: sync " + (c.directoryFailed ? tree_.path() : tree_.path("a.txt")) + ": " + c.reason;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.location, "");
  EXPECT_NE(r.page.find(message), std::string::npos) << r.page;
  const auto rec = registry_.snapshot("s");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error, message);
  // The whole body arrived, yet the percentage must stay below 100, since the upload was not
  // stored.
  EXPECT_LT(rec->Percent, 100);
  EXPECT_EQ(readFile(tree_.path("a.txt")), c.directoryFailed ? "new content" : "old content");
  EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
}

// The pairs with unnamedFirst set to false repeat the failures on the path that uses a named
// temporary file, where cleaning up means removing a name.
INSTANTIATE_TEST_SUITE_P(
    All, UploadSyncFailureTest,
    ::testing::Values(
        SyncFailureCase{"DataEio", {.syncData = uploadSyncFailsEio}, "input/output error", false},
        SyncFailureCase{"DataEnospc", {.syncData = uploadSyncFailsEnospc}, "no space left on device", false},
        SyncFailureCase{"DataEdquot", {.syncData = uploadSyncFailsEdquot}, "disk quota exceeded", false},
        SyncFailureCase{"DataEioNamedFile", {.syncData = uploadSyncFailsEio, .unnamedFirst = false},
                        "input/output error", false},
        SyncFailureCase{"DirectoryEio", {.syncDirectory = uploadSyncFailsEio}, "input/output error", true},
        SyncFailureCase{"DirectoryEioNamedFile", {.syncDirectory = uploadSyncFailsEio, .unnamedFirst = false},
                        "input/output error", true}),
    [](const auto& p) { return p.param.name; });

// Exactly one sync of the file and then one of the directory, for unnamed and named temporaries
// alike. In the other order the new name could survive a crash that lost the data.
TEST_F(UploadHandlerTest, DataIsSyncedThenTheDirectoryBeforeTheRedirect) {
  for (const bool unnamed : {true, false}) {
    uploadSyncOrder.clear();
    const auto r = run({.body = part(fileDisposition("a.txt"), "synced") + closing(),
                        .calls = {.syncData = uploadSyncDataCounted,
                                  .syncDirectory = uploadSyncDirectoryCounted,
                                  .unnamedFirst = unnamed}});
    EXPECT_EQ(r.status, 303) << unnamed;
    EXPECT_EQ(uploadSyncOrder, "fd") << unnamed;
    EXPECT_EQ(readFile(tree_.path("a.txt")), "synced") << unnamed;
  }
}

// A large part is synced as it arrives, every syncStep bytes written, and
// once more at commit (after its last byte), before the directory.
TEST_F(UploadHandlerTest, DataIsSyncedAsItArrivesAndAgainAtCommit) {
  // 65,536 goes into 300,000 four times (262,144) and a fifth step would need 327,680, so four
  // syncs come on the way. The commit adds one more and then the directory's.
  const std::string content(300000, 'v');
  uploadSyncOrder.clear();
  const auto r = run({.body = part(fileDisposition("v.bin"), content) + closing(), .chunk = 10000,
                      .calls = {.syncData = uploadSyncDataCounted, .syncDirectory = uploadSyncDirectoryCounted},
                      .syncStep = 65536});
  EXPECT_EQ(r.status, 303);
  // Past 64 KiB, 128 KiB and so on, each 10,000 bytes late at most.
  EXPECT_EQ(uploadSyncOrder, "ffff" "fd");
  EXPECT_EQ(readFile(tree_.path("v.bin")), content);
}

// A sync that fails while the part arrives fails the upload, even when the
// commit's own sync would then succeed: the system reports a write-back
// error once, to whichever sync comes first.
bool uploadSyncFailed = false;
int uploadSyncFailsOnce(int fd) {
  // exchange returns the old value and leaves true behind, so only the first call fails and later
  // ones sync for real.
  if (!std::exchange(uploadSyncFailed, true)) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

TEST_F(UploadHandlerTest, SyncFailedOnTheWayFailsTheUpload) {
  tree_.write("a.txt", "old content");
  // The flag is global and would still be set if this test ran twice in one process.
  uploadSyncFailed = false;
  const auto r = run({.query = "progressId=w", .body = part(fileDisposition("a.txt"), std::string(300000, 'w')) + closing(),
                      .chunk = 10000, .calls = {.syncData = uploadSyncFailsOnce}, .syncStep = 65536});
  const std::string message = "保存文件失败: sync " + tree_.path("a.txt") + ": input/output error";
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.page.find(message), std::string::npos) << r.page;
  const auto rec = registry_.snapshot("w");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error, message);
  EXPECT_EQ(readFile(tree_.path("a.txt")), "old content");
  EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
}

// Where the file system offers unnamed files, nothing of an unfinished upload
// has a name in the directory; elsewhere a hidden file does, until the end.
TEST_F(UploadHandlerTest, UnfinishedUploadHasNoNameUnlessUnnamedFilesAreMissing) {
  const std::string content(200000, 'u');
  for (const bool unnamed : {true, false}) {
    // -1 means not looked yet. The hook looks once, after more than 100,000 of the 200,000 bytes,
    // when the temporary file must be open. The 0 expected for unnamed files needs a temporary
    // directory whose file system offers them.
    int seenHidden = -1;
    const auto r = run({.body = part(fileDisposition("u.bin"), content) + closing(), .chunk = 10000,
                        .onRead = [&](std::size_t consumed) {
                          if (consumed > 100000 && seenHidden < 0) seenHidden = leftoverTemporaries(tree_.path());
                        },
                        .calls = {.unnamedFirst = unnamed}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(seenHidden, unnamed ? 0 : 1) << unnamed;
    EXPECT_EQ(readFile(tree_.path("u.bin")), content);
    EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
  }
}

// A link to a directory stands for the directory: refused as one, the link kept.
TEST_F(UploadHandlerTest, LinkToADirectoryIsRefusedLikeADirectory) {
  tree_.mkdir("elsewhere/dir");
  tree_.write("elsewhere/dir/doc.txt", "doc");
  tree_.symlink("elsewhere/dir", "shared");
  const auto r = run({.query = "progressId=l", .body = part(fileDisposition("shared"), "abc") + closing()});
  const std::string message = "创建文件失败: open " + tree_.path("shared") + ": is a directory";
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.page.find(message), std::string::npos) << r.page;
  EXPECT_EQ(registry_.snapshot("l")->Error, message);
  // lstat shows that the link is still a link; reading doc.txt through it shows that the directory
  // behind it was not disturbed.
  struct stat st {};
  ASSERT_EQ(::lstat(tree_.path("shared").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(tree_.path("shared/doc.txt")), "doc");
  EXPECT_EQ(leftoverTemporaries(tree_.path()), 0);
}

// A dangling link, or one to a file, is replaced as before.
TEST_F(UploadHandlerTest, DanglingLinkIsReplaced) {
  tree_.symlink("nowhere", "dangling");
  EXPECT_EQ(run({.body = part(fileDisposition("dangling"), "abc") + closing()}).status, 303);
  EXPECT_EQ(readFile(tree_.path("dangling")), "abc");
}

// A body that hands out its bytes up to a point and then waits for ever, as a
// slow client's does; what the handler holds then is what a stopping server
// finds.
class UploadStallingBody : public http::BodyReader {
 public:
  // stallAt must not exceed the size of bytes, because read limits its copy by stallAt alone.
  UploadStallingBody(std::string bytes, std::size_t stallAt) : bytes_(std::move(bytes)), stallAt_(stallAt) {}
  asio::awaitable<http::ReadResult> read(std::span<char> buf) override {
    if (pos_ >= stallAt_) {
      // Set before the wait begins, so a test polling the context can tell that the handler now
      // hangs in this read.
      stalled_ = true;
      asio::steady_timer never(co_await asio::this_coro::executor);
      // A timer at the end of time does not fire, so the coroutine stays suspended until its
      // context is destroyed.
      never.expires_at(asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    // At most 4096 bytes a read: 60,000 bytes take at least 15 reads, the last of 2656, and the
    // read after them stalls.
    const std::size_t n = std::min({std::size_t{4096}, buf.size(), stallAt_ - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return http::ReadResult{n, {}};
  }
  bool stalled() const { return stalled_; }

 private:
  std::string bytes_;
  std::size_t stallAt_, pos_ = 0;
  bool stalled_ = false;
};

// The server stopping destroys an upload's frame where it waits: the record
// reads failed, the old file stands, and no hidden file is left.
TEST_F(UploadHandlerTest, UploadDestroyedMidBodyLeavesNothingAndFailsTheRecord) {
  for (const bool unnamed : {true, false}) {
    tree_.write("a.txt", "old content");
    const std::string body = part(fileDisposition("a.txt"), std::string(100000, 'n')) + closing();
    // The headers, body, request and writer stand outside the inner block because the coroutine
    // frame refers to them and is destroyed with the context; they must outlive it.
    http::Headers fields;
    fields.set("Content-Type", multipartType());
    UploadStallingBody stalling(body, 60000);
    http::Request req(fields, stalling);
    req.method = "POST";
    req.path = "/";
    req.rawQuery = "progressId=x";
    test::RecordingWriter w;
    {
      asio::io_context ctx;
      asio::co_spawn(ctx, handleFileUpload(w, req, tree_.path(), registry_, UploadSettings{.files = {.unnamedFirst = unnamed}}),
                     asio::detached);
      // poll runs what is ready and returns, whereas run would block for ever on the stalled
      // timer. The limit of 1000 turns a handler that never reaches the stall into a failed
      // assertion instead of a hang.
      for (int i = 0; i < 1000 && !stalling.stalled(); ++i) ctx.poll();
      ASSERT_TRUE(stalling.stalled());
      // Confirms that there is something to clean up in the named case; without it, the 0 checked
      // after the block would prove little.
      EXPECT_EQ(leftoverTemporaries(tree_.path()), unnamed ? 0 : 1);
      ASSERT_TRUE(registry_.snapshot("x"));
      EXPECT_FALSE(registry_.snapshot("x")->Complete);
    }  // the context goes, and the frames waiting in it
    EXPECT_EQ(leftoverTemporaries(tree_.path()), 0) << unnamed;
    EXPECT_EQ(readFile(tree_.path("a.txt")), "old content") << unnamed;
    // Destroying the context destroys the suspended frame, and the destructors of its locals are
    // all that still runs. They alone must mark the record complete and failed, since no code
    // after the wait is reached.
    const auto rec = registry_.snapshot("x");
    EXPECT_TRUE(rec->Complete) << unnamed;
    EXPECT_EQ(rec->Error, "保存文件失败: " + error_code(asio::error::operation_aborted).message()) << unnamed;
    EXPECT_EQ(w.status(), 0) << unnamed;  // nothing was answered
  }
}

}  // namespace
}  // namespace mossgate::upload
