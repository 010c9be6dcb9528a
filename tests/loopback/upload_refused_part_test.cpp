// Parts that are not stored, over a real socket: a header block past its
// limit is refused as a malformed body; a file name too long for any file
// system is refused as creating it would be, with the name cut short wherever
// it is shown; and the rest of a refused part is read only while the client
// keeps sending it.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "upload/multipart_parser.h"
#include "upload/progress.h"
#include "upload/upload_handler.h"
#include "upload/upload_rules.h"

namespace mossgate::refused_part_test {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;

const testing::MultipartForm kRefusedForm{"RefusedPartBoundary"};

// The request head for a body of bodyLength bytes; the connection is kept.
std::string refusedHead(std::string_view target, std::size_t bodyLength) {
  return testing::postHead(target, kRefusedForm.contentType(), bodyLength, testing::ConnectionHeader::None);
}

class RefusedPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("a.txt", "old");
    server_.start(testing::fastSettings(), testing::appHandler(tree_.path()));
  }
  std::optional<upload::UploadProgress> record(const std::string& id) {
    return testing::progressRegistry().snapshot(id);
  }
  RawResponse upload(std::string_view target, std::string_view fileName, std::string_view content) {
    const std::string body = kRefusedForm.filePartHead(fileName) + std::string(content) + kRefusedForm.ending();
    return testing::rawExchange(server_.port(), refusedHead(target, body.size()) + body);
  }
  testing::TempTree tree_;
  testing::TestServer server_;
};

TEST_F(RefusedPartTest, HeaderBlockPastTheLimitIsAMalformedBody) {
  const std::string name(upload::kMaxHeaderBytes, 'h');
  const RawResponse r = upload("/?progressId=rp-head", name, "content");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("处理上传内容错误: multipart: part header too large"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(std::string(200, 'h')), std::string::npos) << "the name reached the page";
  EXPECT_FALSE(record("rp-head")) << "no record is made for a part whose head was refused";
  EXPECT_EQ(testing::directoryNames(tree_.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(RefusedPartTest, HeaderBlockPastTheLimitMarksTheRecordUnderTheId) {
  ASSERT_EQ(upload("/?progressId=rp-again", "first.txt", "1").status, 303);
  const RawResponse r = upload("/?progressId=rp-again", std::string(20000, 'h'), "2");
  EXPECT_EQ(r.status, 500);
  const auto rec = record("rp-again");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(rec->Error, "处理上传内容错误: multipart: part header too large");
  EXPECT_EQ(rec->FileName, "first.txt");
}

TEST_F(RefusedPartTest, LongestNameABrowserSendsIsStored) {
  // 85 three-byte characters: 255 bytes, the most a file system takes.
  std::string name;
  for (int i = 0; i < 85; ++i) name += "文";
  ASSERT_EQ(name.size(), upload::kMaxFileNameBytes);
  const RawResponse r = upload("/?progressId=rp-255", name, "kept");
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(testing::directoryNames(tree_.path()), (std::vector<std::string>{"a.txt", name}));
  EXPECT_EQ(record("rp-255")->FileName, name);
}

TEST_F(RefusedPartTest, NameTooLongIsRefusedAsCreatingItWouldBeAndShownCut) {
  const std::string name = std::string(300, 'L') + ".txt";
  const std::string shown = std::string(upload::kShownNamePrefix, 'L') + "…";
  const std::string message = "创建文件失败: open " + tree_.path() + "/" + shown + ": file name too long";
  const RawResponse r = upload("/?progressId=rp-long", name, "never stored");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(message), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(std::string(upload::kShownNamePrefix + 1, 'L')), std::string::npos);
  const auto rec = record("rp-long");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->FileName, shown);
  EXPECT_EQ(rec->Error, message);
  EXPECT_TRUE(rec->Complete);
  EXPECT_EQ(testing::directoryNames(tree_.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(RefusedPartTest, NameTooLongHoldingANulIsAnInvalidArgument) {
  const std::string name = std::string(150, 'N') + std::string(1, '\0') + std::string(150, 'N');
  const RawResponse r = upload("/?progressId=rp-nul", name, "x");
  EXPECT_EQ(r.status, 500);
  const auto rec = record("rp-nul");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Error, "创建文件失败: open " + tree_.path() + "/" + std::string(64, 'N') + "…: invalid argument");
  EXPECT_EQ(testing::directoryNames(tree_.path()), std::vector<std::string>{"a.txt"});
}

// The drain after a refused part, with a stall bound short enough to watch
// and a request time-out far beyond it.
class RefusedPartDrainTest : public ::testing::Test {
 protected:
  static constexpr auto kStall = 400ms;
  void SetUp() override {
    tree_.write("a.txt", "old");
    http::Settings settings = testing::fastSettings();
    settings.readTimeout = 60s;
    settings.writeTimeout = 60s;
    settings.idleTimeout = 60s;
    const std::string dir = tree_.path();
    server_.start(settings, [this, dir](http::ResponseWriter& w, const http::Request& req) {
      return upload::handleFileUpload(w, req, dir, registry_, upload::UploadSettings{.drainStall = kStall});
    });
  }
  // The request head and the start of a refused part (its name is too long)
  // in a body that declares room for `content` bytes of it and the closing.
  std::string refusedStart(std::size_t content) {
    const std::string start = kRefusedForm.filePartHead(std::string(300, 'd'));
    return refusedHead("/?progressId=drain", start.size() + content + kRefusedForm.ending().size()) + start;
  }
  upload::ProgressRegistry registry_;
  testing::TempTree tree_;
  testing::TestServer server_;
};

// The page is held until the handler is done with the body (it is sent
// whole, with its length): a client that stops sending gets it, and the end of
// its connection, once the stall bound has passed.
TEST_F(RefusedPartDrainTest, StalledClientIsLetGoAfterTheStallBound) {
  constexpr std::size_t kContent = 4u << 20;
  RawConnection conn(server_.port(), 10s);
  ASSERT_TRUE(conn.send(refusedStart(kContent) + std::string(64 * 1024, 'c')));
  const auto sent = std::chrono::steady_clock::now();
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Connection"), "close");
  // Long before the request's own time-out.
  EXPECT_TRUE(conn.waitClosed(5s));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, kStall);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(registry_.snapshot("drain")->FileName, std::string(64, 'd') + "…");
}

TEST_F(RefusedPartDrainTest, ClientThatKeepsSendingIsDrainedToTheEnd) {
  // Pieces come more often than the stall bound, for several times as long.
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr int kPieces = 24;
  constexpr auto kGap = 100ms;
  RawConnection conn(server_.port(), 10s);
  ASSERT_TRUE(conn.send(refusedStart(kPiece * kPieces)));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(kGap);
    ASSERT_FALSE(conn.waitClosed(0ms)) << "closed before piece " << i;
    ASSERT_TRUE(conn.send(std::string(kPiece, 'c'))) << "piece " << i << ": the server stopped reading";
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 4 * kStall);
  EXPECT_EQ(conn.unread(), "") << "answered before the body was through";
  ASSERT_TRUE(conn.send(kRefusedForm.ending()));
  const RawResponse r = conn.readResponse();
  EXPECT_EQ(r.status, 500);
  // The whole body was read: the connection carries the next request.
  EXPECT_NE(r.header("Connection"), "close");
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readResponse().status, 400);
}

}  // namespace
}  // namespace mossgate::refused_part_test
