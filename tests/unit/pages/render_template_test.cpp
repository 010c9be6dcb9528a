#include "pages/render_template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "pages/page_texts.h"
#include "recording_writer.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate::pages {
namespace {

using ::mossgate::testing::PrintTo;

using mossgate::testing::RecordingWriter;
using mossgate::testing::runToEnd;
using namespace std::string_literals;

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The digit-by-digit writer against strftime, across four-digit years and
// the years on either side that it hands to strftime.
TEST(FormatLocalMinute, MatchesStrftime) {
  const auto viaStrftime = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
  };
  for (std::time_t t = -31'000'000'000; t < 260'000'000'000; t += 7'777'777 * 13 + 61)
    ASSERT_EQ(formatLocalMinute(t), viaStrftime(t)) << t;
  for (const std::time_t t : {std::time_t{0}, std::time_t{1709618828}, std::time_t{-30'610'224'000},
                              std::time_t{-30'610'224'001}, std::time_t{253'402'300'799}, std::time_t{253'402'300'800}})
    EXPECT_EQ(formatLocalMinute(t), viaStrftime(t)) << t;
}

TEST_F(RenderTest, BuiltInPagesParse) {
  ErrorPage error{"m", 500};
  EXPECT_TRUE(buildPage("error", error, {}).has_value());
  DirectoryListing listing;
  EXPECT_TRUE(buildPage("directory_listing", listing, {}).has_value());
}

TEST_F(RenderTest, ErrorPageShowsStatusAndEscapedMessage) {
  RecordingWriter w;
  runToEnd(renderError(w, "找不到 <b>x</b> & y", 404));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.writes, 1);
  EXPECT_TRUE(w.body.starts_with("<!DOCTYPE html>")) << w.body.substr(0, 40);
  EXPECT_NE(w.body.find("<title>错误 - 404</title>"), std::string::npos);
  EXPECT_NE(w.body.find("<h1>错误 404</h1>"), std::string::npos);
  EXPECT_NE(w.body.find("<div class=\"error-message\">找不到 &lt;b&gt;x&lt;/b&gt; &amp; y</div>"), std::string::npos);
  EXPECT_NE(w.body.find("<a href=\"/\" class=\"home-link\">返回首页</a>"), std::string::npos);
  EXPECT_EQ(w.body.find("<b>"), std::string::npos);
}

TEST_F(RenderTest, EmptyMessageGivesEmptyBox) {
  RecordingWriter w;
  runToEnd(renderError(w, "", 500));
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body.find("<div class=\"error-message\"></div>"), std::string::npos);
}

TEST_F(RenderTest, NulInMessageShowsReplacementCharacter) {
  RecordingWriter w;
  runToEnd(renderError(w, "a\0b"s, 400));
  EXPECT_NE(w.body.find("<div class=\"error-message\">a\xEF\xBF\xBD" "b</div>"), std::string::npos);
}

TEST_F(RenderTest, RenderTemplateKeepsEarlierStatusAndDefaultsTo200) {
  RecordingWriter fresh;
  runToEnd(renderTemplate(fresh, "error", ErrorPage{"x", 418}));
  EXPECT_EQ(fresh.status(), 200);
  EXPECT_EQ(fresh.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(fresh.body.find("<h1>错误 418</h1>"), std::string::npos);

  RecordingWriter earlier;
  earlier.writeHeader(503);
  runToEnd(renderTemplate(earlier, "error", ErrorPage{"x", 503}));
  EXPECT_EQ(earlier.status(), 503);
}

struct UnknownNameCase {
  std::string name;
  std::string pageName;
};

class UnknownPageNameTest : public ::testing::TestWithParam<UnknownNameCase> {};

TEST_P(UnknownPageNameTest, IsPlainText500) {
  RecordingWriter w;
  runToEnd(renderTemplate(w, GetParam().pageName, ErrorPage{"x", 404}));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "模板解析错误: 未知模板: " + GetParam().pageName + "\n");
}

INSTANTIATE_TEST_SUITE_P(All, UnknownPageNameTest,
                         ::testing::Values(UnknownNameCase{"TemplateNameNotPageName", "directory"},
                                           UnknownNameCase{"CaseCounts", "Error"},
                                           UnknownNameCase{"LengthCounts", "error "},
                                           UnknownNameCase{"Empty", ""},
                                           UnknownNameCase{"FileName", "error.html"}),
                         [](const auto& p) { return p.param.name; });

TEST_F(RenderTest, ExecutionFailureSendsNothingOfThePage) {
  RecordingWriter w;
  runToEnd(renderTemplate(w, "error", DirectoryListing{}));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(w.body.starts_with("模板执行错误: ")) << w.body;
  EXPECT_NE(w.body.find("StatusCode"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("<!DOCTYPE"), std::string::npos);
}

TEST_F(RenderTest, FailedWriteLogsOneLine) {
  mossgate::testing::StderrCapture capture;
  RecordingWriter w;
  w.failWrites = true;
  runToEnd(renderError(w, "x", 404));
  const std::string logged = capture.text();
  EXPECT_EQ(count(logged, "\n"), 1u) << logged;
  EXPECT_EQ(count(logged, "写入响应失败: "), 1u) << logged;
  EXPECT_EQ(w.writes, 1);
}

DirectoryListing sampleListing() {
  DirectoryListing l;
  l.Title = "目录列表: /照片/";
  l.DirectoryPath = "/照片/it's</script>";
  l.BaseDir = "/srv/<base>";
  l.Files = {
      {"返回上级目录", "/", "-", "", true, true},
      {"子 目录", "/照片/子 目录/", "-", "2024-03-05 14:07", true, false},
      {"a b&c+d.txt", "/照片/a b&c+d.txt", "1.2 KB", "2023-01-02 03:04", false, false},
  };
  return l;
}

TEST_F(RenderTest, DirectoryPageRowsAndValues) {
  RecordingWriter w;
  // 2024-03-05 14:07:59 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1709647679);
  const auto page = buildPage("directory_listing", sampleListing(), now);
  ASSERT_TRUE(page.has_value());
  const std::string& body = *page;
  EXPECT_TRUE(body.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(body.find("<title>目录列表: /照片/</title>"), std::string::npos);
  EXPECT_NE(body.find("<h1>目录列表: /照片/</h1>"), std::string::npos);
  EXPECT_NE(body.find("服务目录: /srv/&lt;base&gt;</div>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/\""), std::string::npos);
  EXPECT_NE(body.find("href=\"/%e7%85%a7%e7%89%87/%e5%ad%90%20%e7%9b%ae%e5%bd%95/\""), std::string::npos);
  EXPECT_NE(body.find("href=\"/%e7%85%a7%e7%89%87/a%20b&amp;c&#43;d.txt\""), std::string::npos);
  EXPECT_NE(body.find("a b&amp;c&#43;d.txt"), std::string::npos);
  EXPECT_EQ(count(body, "<span class=\"file-icon dir-icon\">📁</span>"), 2u);
  EXPECT_EQ(count(body, "<span class=\"file-icon\">📄</span>"), 1u);
  EXPECT_NE(body.find("<td class=\"file-size\">1.2 KB</td>"), std::string::npos);
  EXPECT_NE(body.find("<td class=\"file-date\">2023-01-02 03:04</td>"), std::string::npos);
  EXPECT_NE(body.find("Powered by brannoc | 2024-03-05 14:07"), std::string::npos);
  EXPECT_NE(body.find("const directoryPath = '\\/照片\\/it\\u0027s\\u003c\\/script\\u003e';"), std::string::npos);
  // Rows in list order.
  EXPECT_LT(body.find("返回上级目录"), body.find("子 目录"));
  EXPECT_LT(body.find("子 目录"), body.find("a b&amp;c"));
}

TEST_F(RenderTest, DirectoryPageKeepsNoComments) {
  const auto page = buildPage("directory_listing", sampleListing(), {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->find("<!--"), std::string::npos);
  EXPECT_EQ(page->find("/*"), std::string::npos);
  // Script line comments: a "//" that is not part of a URL or a string.
  const std::string text(pageText("directory_listing"));
  const std::size_t comment = text.find("        // ");
  if (comment != std::string::npos) {
    const std::string line = text.substr(comment + 8, text.find('\n', comment) - comment - 8);
    EXPECT_EQ(page->find(line), std::string::npos) << line;
  }
}

// The page sent in stretches is the page built whole, and each stretch is
// as long as announced.
TEST_F(RenderTest, StreamedDirectoryPageIsTheWholePage) {
  const auto now = std::chrono::system_clock::from_time_t(1709647679);
  const DirectoryListing listing = sampleListing();
  auto writer = DirectoryPageWriter::make(listing, now);
  ASSERT_TRUE(writer.has_value());
  std::string streamed;
  std::size_t announced = writer->headSize() + writer->tailSize();
  writer->appendHead(streamed);
  for (const FileInfo& row : listing.Files) {
    const std::size_t before = streamed.size();
    writer->appendRow(streamed, row);
    EXPECT_EQ(streamed.size() - before, writer->rowSize(row)) << row.Name;
    announced += writer->rowSize(row);
  }
  writer->appendTail(streamed);
  EXPECT_EQ(streamed, buildPage("directory_listing", listing, now).value());
  EXPECT_EQ(streamed.size(), announced);
}

TEST_F(RenderTest, EmptyListingHasHeaderRowOnly) {
  DirectoryListing l;
  l.Title = "目录列表: /";
  l.DirectoryPath = "/";
  const auto page = buildPage("directory_listing", l, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(count(*page, "<tr>"), 1u);
  EXPECT_EQ(count(*page, "<td"), 0u);
}

TEST_F(RenderTest, DirectoryPageHoldsTheFormAndProgressDisplay) {
  const auto page = buildPage("directory_listing", sampleListing(), {});
  ASSERT_TRUE(page.has_value());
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
    EXPECT_NE(page->find(piece), std::string::npos) << piece;
  }
}

TEST_F(RenderTest, ConcurrentRendersDoNotMix) {
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &bodies] {
      DirectoryListing l = sampleListing();
      l.Title = "目录列表: /t" + std::to_string(i);
      for (int k = 0; k < 200; ++k) {
        const std::string page = buildPage("directory_listing", l, {}).value();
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
