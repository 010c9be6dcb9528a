#include "pages/render_template.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_writer.h"
#include "support/build_paths.h"
#include "support/test_support.h"

namespace mossgate::pages {
namespace {

using mossgate::testing::FieldsOnlyRequest;
using mossgate::testing::RecordingWriter;
using mossgate::testing::runToEnd;
using namespace std::string_literals;

std::size_t renderTestCount(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// 2024-03-05 14:07:59 UTC.
constexpr std::time_t kRenderTestNow = 1709647679;

// The directory page as the listing sends it, each stretch checked against
// the length announced for it.
std::string renderTestDirectoryPage(const DirectoryListing& listing, const std::vector<FileInfo>& rows,
                                    std::time_t now = kRenderTestNow) {
  const DirectoryPage page(listing, now);
  std::string out;
  page.appendHead(out);
  EXPECT_EQ(out.size(), page.headSize());
  for (const FileInfo& row : rows) {
    const std::size_t before = out.size();
    page.appendRow(out, row);
    EXPECT_EQ(out.size() - before, page.rowSize(row)) << row.Name;
  }
  const std::size_t before = out.size();
  page.appendTail(out);
  EXPECT_EQ(out.size() - before, page.tailSize());
  return out;
}

DirectoryListing renderTestListing() {
  return {"目录列表: /照片/", "/照片/it's</script>", "/srv/<base>"};
}

std::vector<FileInfo> renderTestRows() {
  return {
      {"返回上级目录", "/", "-", "", true},
      {"子 目录", "/照片/子 目录/", "-", "2024-03-05 14:07", true},
      {"a b&c+d.txt", "/照片/a b&c+d.txt", "1.2 KB", "2023-01-02 03:04", false},
  };
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(RenderTest, ErrorPageShowsStatusAndEscapedMessage) {
  RecordingWriter w;
  const FieldsOnlyRequest req;
  runToEnd(renderError(w, req.get(), "找不到 <b>x</b> & y", 404));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.sentHeaders().has("Content-Encoding"));
  EXPECT_EQ(w.writes, 1);
  EXPECT_TRUE(w.body.starts_with("<!DOCTYPE html>")) << w.body.substr(0, 40);
  EXPECT_NE(w.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(w.body.find("<title>错误 - 404</title>"), std::string::npos);
  EXPECT_NE(w.body.find("<h1>错误 404</h1>"), std::string::npos);
  EXPECT_NE(w.body.find("<div class=\"error-message\">找不到 &lt;b&gt;x&lt;/b&gt; &amp; y</div>"), std::string::npos);
  EXPECT_NE(w.body.find("<a href=\"/\" class=\"home-link\">返回首页</a>"), std::string::npos);
  EXPECT_EQ(w.body.find("<b>"), std::string::npos);
  EXPECT_TRUE(w.body.ends_with("</html>\n")) << w.body.substr(w.body.size() - 20);
}

TEST_F(RenderTest, EmptyMessageGivesEmptyBox) {
  RecordingWriter w;
  const FieldsOnlyRequest req;
  runToEnd(renderError(w, req.get(), "", 500));
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body.find("<div class=\"error-message\"></div>"), std::string::npos);
}

TEST_F(RenderTest, NulInMessageShowsReplacementCharacter) {
  RecordingWriter w;
  const FieldsOnlyRequest req;
  runToEnd(renderError(w, req.get(), "a\0b"s, 400));
  EXPECT_NE(w.body.find("<div class=\"error-message\">a\xEF\xBF\xBD" "b</div>"), std::string::npos);
}

std::string renderTestGunzip(const std::string& in) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::string out(1 << 16, '\0');
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// A client that accepts gzip gets the same page compressed, with its length.
TEST_F(RenderTest, ErrorPageGzipEncodedWhenAccepted) {
  RecordingWriter plain;
  const FieldsOnlyRequest plainReq;
  runToEnd(renderError(plain, plainReq.get(), "x", 403));
  http::Headers fields;
  fields.set("Accept-Encoding", "gzip, deflate");
  RecordingWriter gzip;
  const FieldsOnlyRequest gzipReq(fields);
  runToEnd(renderError(gzip, gzipReq.get(), "x", 403));
  EXPECT_EQ(gzip.status(), 403);
  EXPECT_EQ(gzip.sentHeaders().get("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip.sentHeaders().get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gzip.sentHeaders().get("Content-Length"), std::to_string(gzip.body.size()));
  EXPECT_EQ(renderTestGunzip(gzip.body), plain.body);
}

TEST_F(RenderTest, FailedWriteLogsOneLine) {
  mossgate::testing::StderrCapture capture;
  RecordingWriter w;
  w.failWrites = true;
  const FieldsOnlyRequest req;
  runToEnd(renderError(w, req.get(), "x", 404));
  const std::string logged = capture.text();
  EXPECT_EQ(renderTestCount(logged, "\n"), 1u) << logged;
  EXPECT_EQ(renderTestCount(logged, "写入响应失败: "), 1u) << logged;
  EXPECT_EQ(w.writes, 1);
}

TEST_F(RenderTest, DirectoryPageRowsAndValues) {
  const std::string body = renderTestDirectoryPage(renderTestListing(), renderTestRows());
  EXPECT_TRUE(body.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(body.find("<title>目录列表: /照片/</title>"), std::string::npos);
  EXPECT_NE(body.find("<h1>目录列表: /照片/</h1>"), std::string::npos);
  EXPECT_NE(body.find("服务目录: /srv/&lt;base&gt;</div>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/\""), std::string::npos);
  EXPECT_NE(body.find("href=\"/%e7%85%a7%e7%89%87/%e5%ad%90%20%e7%9b%ae%e5%bd%95/\""), std::string::npos);
  EXPECT_NE(body.find("href=\"/%e7%85%a7%e7%89%87/a%20b&amp;c&#43;d.txt\""), std::string::npos);
  EXPECT_NE(body.find("a b&amp;c&#43;d.txt"), std::string::npos);
  // The parent entry is an ordinary directory row.
  EXPECT_EQ(renderTestCount(body, "<span class=\"file-icon dir-icon\">📁</span>"), 2u);
  EXPECT_EQ(renderTestCount(body, "<span class=\"file-icon\">📄</span>"), 1u);
  EXPECT_NE(body.find("<td class=\"file-size\">1.2 KB</td>"), std::string::npos);
  EXPECT_NE(body.find("<td class=\"file-date\">2023-01-02 03:04</td>"), std::string::npos);
  EXPECT_NE(body.find("Powered by brannoc | 2024-03-05 14:07"), std::string::npos);
  EXPECT_NE(body.find("const directoryPath = '\\/照片\\/it\\u0027s\\u003c\\/script\\u003e';"), std::string::npos);
  // Rows in list order, each with its own icon.
  EXPECT_LT(body.find("返回上级目录"), body.find("子 目录"));
  EXPECT_LT(body.find("子 目录"), body.find("a b&amp;c"));
  EXPECT_LT(body.find("📁</span>\n                            子 目录"), body.find("📄</span>\n                            a b&amp;c"));
}

std::string renderTestPageText() {
  std::ifstream in(std::string(mossgate::testing::sourceRoot()) + "/src/pages/directory_listing.html");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(RenderTest, DirectoryPageKeepsNoComments) {
  const std::string page = renderTestDirectoryPage(renderTestListing(), renderTestRows());
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  EXPECT_EQ(page.find("/*"), std::string::npos);
  // Every script line comment of the page text is gone, the rest of its line kept.
  const std::string text = renderTestPageText();
  ASSERT_NE(text.find("<script>"), std::string::npos);
  std::size_t comments = 0;
  for (std::size_t at = text.find("        // "); at != std::string::npos; at = text.find("        // ", at + 1)) {
    const std::string line = text.substr(at + 8, text.find('\n', at) - at - 8);
    EXPECT_EQ(page.find(line), std::string::npos) << line;
    ++comments;
  }
  EXPECT_GT(comments, 0u);
  EXPECT_NE(page.find("return 'prog_' + Date.now() + '_' + Math.floor(Math.random() * 10000);"), std::string::npos);
}

TEST_F(RenderTest, EmptyListingHasHeaderRowOnly) {
  const std::string page = renderTestDirectoryPage({"目录列表: /", "/", "/srv"}, {});
  EXPECT_EQ(renderTestCount(page, "<tr>"), 1u);
  EXPECT_EQ(renderTestCount(page, "<td"), 0u);
  EXPECT_NE(page.find("</tbody>"), std::string::npos);
}

TEST_F(RenderTest, DirectoryPageHoldsTheFormAndProgressDisplay) {
  const std::string page = renderTestDirectoryPage(renderTestListing(), renderTestRows());
  for (std::string_view piece :
       {"<form id=\"uploadForm\" method=\"post\" enctype=\"multipart/form-data\">",
        "<label for=\"file\">上传文件到此目录:</label>",
        "<input type=\"file\" name=\"file\" id=\"file\" class=\"file-input\" required>",
        "<button type=\"submit\" id=\"uploadButton\" class=\"upload-btn\">上传文件</button>",
        "<div class=\"progress-container\" id=\"progressContainer\">",
        "<span id=\"progressFilename\">准备上传...</span>", "<span id=\"progressPercent\">0%</span>",
        "<div class=\"progress-bar\" id=\"progressBar\"></div>", "<span id=\"progressSize\">0 / 0</span>",
        "<span id=\"progressStatus\">等待开始...</span>", "<div class=\"progress-error\" id=\"progressError\"></div>",
        "<th>名称</th>", "<th class=\"file-size\">大小</th>", "<th class=\"file-date\">修改日期</th>",
        "@media (max-width: 768px)"}) {
    EXPECT_NE(page.find(piece), std::string::npos) << piece;
  }
}

TEST_F(RenderTest, ConcurrentRendersDoNotMix) {
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &bodies] {
      DirectoryListing l = renderTestListing();
      l.Title = "目录列表: /t" + std::to_string(i);
      for (int k = 0; k < 200; ++k) {
        const std::string page = renderTestDirectoryPage(l, renderTestRows());
        if (k == 0) bodies[static_cast<std::size_t>(i)] = page;
        else if (page != bodies[static_cast<std::size_t>(i)]) bodies[static_cast<std::size_t>(i)] = "differs";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const std::string& b = bodies[static_cast<std::size_t>(i)];
    EXPECT_NE(b.find("<h1>目录列表: /t" + std::to_string(i) + "</h1>"), std::string::npos) << i;
    for (int j = 0; j < 8; ++j) {
      if (j != i) {
        EXPECT_EQ(b.find("/t" + std::to_string(j) + "<"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace mossgate::pages
