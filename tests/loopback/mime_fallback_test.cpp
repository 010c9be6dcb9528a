// Downloads on a host without MIME databases (a minimal container image): the
// process's table is pointed at files that do not exist, and text, media and
// archives still go out with their types while the built-in rows stand.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "browse/mime_types.h"
#include "support/build_paths.h"
#include "support/case_printer.h"
#include "support/test_support.h"

namespace mossgate {
namespace {

using ::mossgate::testing::PrintTo;

using testing::RawResponse;

const std::string kMissing = std::string(testing::sourceRoot()) + "/tests/unit/browse/fixtures/does-not-exist";

// Before the first lookup of this process; every test of the binary shares it.
bool withoutHostDatabases() {
  static const bool configured = [] {
    static const std::string missingToo = kMissing + "-too";  // outlives the views below
    const std::array<std::string_view, 2> globs = {kMissing, missingToo};
    const std::array<std::string_view, 1> mimeTypes = {kMissing};
    return browse::useMimeDatabases(globs, mimeTypes);
  }();
  return configured;
}

struct TypeCase {
  std::string_view name;
  std::string_view file;
  std::string_view type;
};

class MimeFallbackTest : public ::testing::TestWithParam<TypeCase> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(withoutHostDatabases()) << "the table was built before the test could name its files";
    tree_ = new testing::TempTree;
    for (const std::string_view name :
         {"notes.txt", "README.md", "clip.mp4", "song.mp3", "pack.zip", "font.woff2", "page.html", "photo.PNG",
          "data.unknownext", "README"})
      tree_->write(name, "content");
    server_ = new testing::TestServer;
    server_->start(testing::fastSettings(), testing::appHandler(tree_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tree_;
  }
  static testing::TempTree* tree_;
  static testing::TestServer* server_;
};
testing::TempTree* MimeFallbackTest::tree_ = nullptr;
testing::TestServer* MimeFallbackTest::server_ = nullptr;

TEST_P(MimeFallbackTest, ServedWithItsType) {
  const auto& c = GetParam();
  const RawResponse r = testing::rawExchange(
      server_->port(), "GET /" + std::string(c.file) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), c.type);
  EXPECT_EQ(r.body, "content");
}

INSTANTIATE_TEST_SUITE_P(
    All, MimeFallbackTest,
    ::testing::Values(TypeCase{"Text", "notes.txt", "text/plain; charset=utf-8"},
                      TypeCase{"Markdown", "README.md", "text/plain; charset=utf-8"},
                      TypeCase{"Video", "clip.mp4", "video/mp4"},
                      TypeCase{"Audio", "song.mp3", "audio/mpeg"},
                      TypeCase{"Archive", "pack.zip", "application/zip"},
                      TypeCase{"Font", "font.woff2", "font/woff2"},
                      TypeCase{"BuiltinRow", "page.html", "text/html; charset=utf-8"},
                      TypeCase{"BuiltinRowUpperCase", "photo.PNG", "image/png"},
                      TypeCase{"Unknown", "data.unknownext", "application/octet-stream"},
                      TypeCase{"NoExtension", "README", "application/octet-stream"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mossgate
