// The progress endpoint over a real socket, also while an upload is still
// arriving slowly.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "upload/progress.h"

namespace mossgate {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::rawExchange;
using testing::TempTree;
using testing::TestServer;

std::string request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

class ProgressLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(testing::fastSettings(), testing::appHandler(tree_.path())); }
  RawResponse query(std::string_view target, std::string_view method = "GET") {
    return rawExchange(server_.port(), request(method, target));
  }
  TempTree tree_;
  TestServer server_;
};

TEST_F(ProgressLoopbackTest, Refusals) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"/upload-progress", 400, "缺少进度ID\n"}, Case{"/upload-progress?id=", 400, "缺少进度ID\n"},
                        Case{"/upload-progress?x=1&id", 400, "缺少进度ID\n"},
                        Case{"/upload-progress?id=never-made", 404, "未找到上传进度\n"}}) {
    const RawResponse r = query(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ProgressLoopbackTest, DocumentForAStoredRecordToAnyMethod) {
  auto rec = std::make_shared<upload::UploadProgress>();
  rec->FileName = "a\"b\\c\x01.txt";
  rec->Total = 100;
  rec->Current = 29;
  rec->Percent = 28;
  rec->Created = testing::progressRegistry().now();
  testing::progressRegistry().store("lp doc", rec);
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    const RawResponse r = query("/upload-progress?id=lp+doc&id=other", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"filename":"a\"b\\c\u0001.txt","total":100,"current":29,"percent":28,"complete":false,"error":""})");
  }
  EXPECT_EQ(query("/upload-progress/?id=lp+doc").status, 404);  // not the endpoint: no such file
}

std::int64_t field(const std::string& doc, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(doc, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

TEST_F(ProgressLoopbackTest, RisesWhileASlowUploadArrives) {
  const std::string boundary = "slowB";
  const std::size_t size = 400000;
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.bin\"\r\n"
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string body = head + std::string(size, 's') + tail;
  RawConnection conn(server_.port(), 10s);
  ASSERT_TRUE(conn.send("POST /?progressId=lp-slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + head));

  std::vector<std::int64_t> percents;
  std::int64_t lastCurrent = 0;
  const std::size_t step = size / 8;
  for (std::size_t sent = 0; sent < size; sent += step) {
    ASSERT_TRUE(conn.send(std::string(step, 's')));
    // Poll until the server has counted what was sent (less what it may still hold back).
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::string doc;
    while (std::chrono::steady_clock::now() < deadline) {
      doc = query("/upload-progress?id=lp-slow").body;
      if (field(doc, "current") > lastCurrent) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(field(doc, "current"), lastCurrent) << doc;
    EXPECT_NE(doc.find("\"complete\":false"), std::string::npos) << doc;
    EXPECT_EQ(field(doc, "total"), static_cast<std::int64_t>(size));
    lastCurrent = field(doc, "current");
    percents.push_back(field(doc, "percent"));
  }
  ASSERT_TRUE(conn.send(tail));
  EXPECT_EQ(conn.readResponse().status, 303);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(std::count_if(percents.begin(), percents.end(), [](auto p) { return p > 0 && p < 100; }), 4);
  EXPECT_EQ(query("/upload-progress?id=lp-slow").body,
            R"({"filename":"slow.bin","total":400000,"current":400000,"percent":100,"complete":true,"error":""})");
}

}  // namespace
}  // namespace mossgate
