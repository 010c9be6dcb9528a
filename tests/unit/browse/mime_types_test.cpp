#include "browse/mime_types.h"
#include "support/build_paths.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

const std::string kFixtures = std::string(testing::sourceRoot()) + "/tests/unit/browse/fixtures/";
const std::string kMissing = kFixtures + "does-not-exist";
const std::string kGlobsFirst = kFixtures + "globs2_first";
const std::string kGlobsSecond = kFixtures + "globs2_second";
const std::string kMimeTypes = kFixtures + "mime.types";
const std::string kApacheMimeTypes = kFixtures + "apache_mime.types";

struct LookupCase {
  std::string name, ext, want;
};

MimeTable tableFrom(std::vector<std::string_view> globs, std::vector<std::string_view> mimeTypes) {
  return loadMimeTable(globs, mimeTypes);
}

// The first globs2 file that opens is the only file read; built-in rows and
// earlier lines win over later ones.
class GlobsTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GlobsTest, LooksUp) {
  static const MimeTable table = tableFrom({kMissing, kGlobsFirst, kGlobsSecond}, {kMimeTypes});
  EXPECT_EQ(table.lookup(GetParam().ext), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    All, GlobsTest,
    ::testing::Values(LookupCase{"TextGetsCharset", ".txt", "text/plain; charset=utf-8"},
                      LookupCase{"BuiltinWins", ".png", "image/png"},
                      LookupCase{"ExactSpellingLower", ".c", "text/x-csrc; charset=utf-8"},
                      LookupCase{"ExactSpellingUpper", ".C", "text/x-c++src; charset=utf-8"},
                      LookupCase{"CharsetKept", ".lat", "text/html; charset=iso-8859-1"},
                      LookupCase{"MultiDotPattern", ".tar.gz", "application/x-tar-gz"},
                      LookupCase{"UnicodeExact", ".ÄRGER", "application/x-umlaut"},
                      LookupCase{"UnicodeLowerCased", ".ärger", "application/x-umlaut"},
                      LookupCase{"UnicodeMixedCase", ".Ärger", "application/x-umlaut"},
                      LookupCase{"CarriageReturnDropped", ".crlf", "application/x-crlf"},
                      LookupCase{"UpperCaseFindsLower", ".MD", "text/markdown; charset=utf-8"},
                      LookupCase{"InvalidTypeSkipped", ".bad", ""},
                      LookupCase{"TypeWithoutSubtypeSkipped", ".notype", ""},
                      LookupCase{"EmptyWeightSkipped", ".noweight", ""},
                      LookupCase{"CommentSkipped", ".hash", ""},
                      LookupCase{"SecondGlobsNotRead", ".second", ""},
                      LookupCase{"MimeTypesNotRead", ".one", ""},
                      LookupCase{"Unknown", ".zzz", ""},
                      LookupCase{"Empty", "", ""}),
    [](const auto& p) { return p.param.name; });

// Without a globs2 file, every mime.types file that exists is read and later
// rows replace earlier ones, built-in rows included.
class MimeTypesFilesTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(MimeTypesFilesTest, LooksUp) {
  static const MimeTable table = tableFrom({kMissing}, {kMimeTypes, kMissing, kApacheMimeTypes});
  EXPECT_EQ(table.lookup(GetParam().ext), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    All, MimeTypesFilesTest,
    ::testing::Values(LookupCase{"TextGetsCharset", ".txt", "text/plain; charset=utf-8"},
                      LookupCase{"SecondExtensionOnLine", ".text", "text/plain; charset=utf-8"},
                      LookupCase{"ManyBlanks", ".el", "text/x-lisp; charset=utf-8"},
                      LookupCase{"ReplacesBuiltin", ".png", "image/x-png"},
                      LookupCase{"ReplacesBuiltinCaseInsensitively", ".PNG", "image/x-png"},
                      LookupCase{"LaterFileReplaces", ".one", "application/x-replaced"},
                      LookupCase{"FieldCommentEndsLine", ".two", ""},
                      LookupCase{"CommentLineSkipped", ".hidden", ""},
                      LookupCase{"InvalidTypeSkipped", ".bad", ""},
                      LookupCase{"UpperCaseExact", ".UPR", "text/x-upper; charset=utf-8"},
                      LookupCase{"UpperCaseKeyFoundLowerCased", ".upr", "text/x-upper; charset=utf-8"},
                      LookupCase{"TrailingSemicolonTidied", ".asc", "text/plain; charset=utf-8"},
                      LookupCase{"BuiltinKept", ".css", "text/css; charset=utf-8"}),
    [](const auto& p) { return p.param.name; });

TEST(MimeTable, WithoutDatabasesBuiltinRowsStand) {
  const MimeTable table = tableFrom({kMissing}, {kMissing});
  const std::array<std::pair<std::string_view, std::string_view>, 16> builtin = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  for (const auto& [ext, type] : builtin) EXPECT_EQ(table.lookup(ext), type) << ext;
  EXPECT_EQ(table.lookup(".PNG"), "image/png");
  EXPECT_EQ(table.lookup(".Html"), "text/html; charset=utf-8");
}

// The common types stand in only when not one database file can be read; any
// file read, even one that names none of them, keeps lookups as the files say.
struct FallbackCase {
  std::string name;
  std::vector<std::string_view> globs, mimeTypes;
  std::string ext, want;
};

class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, LooksUp) {
  const auto& c = GetParam();
  EXPECT_EQ(tableFrom(c.globs, c.mimeTypes).lookup(c.ext), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, FallbackTest,
    ::testing::Values(
        FallbackCase{"NoFilesText", {kMissing}, {kMissing, kMissing}, ".txt", "text/plain; charset=utf-8"},
        FallbackCase{"NoFilesMarkdownShownAsText", {kMissing}, {kMissing}, ".md", "text/plain; charset=utf-8"},
        FallbackCase{"NoFilesUpperCase", {kMissing}, {kMissing}, ".MP4", "video/mp4"},
        FallbackCase{"NoFilesAudio", {kMissing}, {kMissing}, ".mp3", "audio/mpeg"},
        FallbackCase{"NoFilesArchive", {kMissing}, {kMissing}, ".zip", "application/zip"},
        FallbackCase{"NoFilesFont", {kMissing}, {kMissing}, ".woff2", "font/woff2"},
        FallbackCase{"NoFilesBuiltinStillWins", {kMissing}, {kMissing}, ".html", "text/html; charset=utf-8"},
        FallbackCase{"NoFilesUnknownStaysUnknown", {kMissing}, {kMissing}, ".zzz", ""},
        FallbackCase{"NoFileListsAtAll", {}, {}, ".txt", "text/plain; charset=utf-8"},
        FallbackCase{"GlobsReadNoStandIn", {kGlobsSecond}, {kMissing}, ".mp4", ""},
        FallbackCase{"GlobsReadOwnRow", {kGlobsFirst}, {kMissing}, ".md", "text/markdown; charset=utf-8"},
        FallbackCase{"MimeTypesReadNoStandIn", {kMissing}, {kMimeTypes}, ".mp4", ""},
        FallbackCase{"LaterMimeTypesReadNoStandIn", {kMissing}, {kMissing, kApacheMimeTypes}, ".txt", ""}),
    [](const auto& p) { return p.param.name; });

TEST(MimeTable, AddRefusesWhatIsNotAMediaType) {
  MimeTable table;
  EXPECT_FALSE(table.add(".a", "text", true));
  EXPECT_FALSE(table.add(".a", "text/", true));
  EXPECT_FALSE(table.add(".a", "te xt/plain", true));
  EXPECT_FALSE(table.add(".a", "text/plain; charset", true));
  EXPECT_FALSE(table.add(".a", "text/plain\r\nX-Evil: 1", true));
  EXPECT_FALSE(table.add(".png", "image/other", false));
  EXPECT_EQ(table.lookup(".a"), "");
  EXPECT_EQ(table.lookup(".png"), "image/png");
  EXPECT_TRUE(table.add(".png", "image/other", true));
  EXPECT_EQ(table.lookup(".png"), "image/other");
  EXPECT_TRUE(table.add(".t", "text/x-t; Charset=latin1", true));
  EXPECT_EQ(table.lookup(".t"), "text/x-t; Charset=latin1");
}

TEST(LowerExtension, AsciiAndUnicode) {
  EXPECT_EQ(lowerExtension(".PNG"), ".png");
  EXPECT_EQ(lowerExtension(".ÄÖÜ"), ".äöü");
  EXPECT_EQ(lowerExtension(".ΣΑΣ"), ".σασ");
  EXPECT_EQ(lowerExtension(".\xff" "A"), ".\xff" "a");  // not UTF-8: the stray byte stays
}

TEST(ProcessMimeTable, FirstLookupsRacingAgreeAndFindBuiltinRows) {
  std::vector<std::thread> threads;
  std::array<std::string_view, 8> seen{};
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = mimeTypeByExtension(".PNG"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    EXPECT_EQ(s, "image/png");
    EXPECT_EQ(s.data(), seen[0].data());  // one table, built once
  }
  EXPECT_EQ(mimeTypeByExtension(".no-such-extension-here"), "");
  // Built: other files can no longer be named.
  EXPECT_FALSE(useMimeDatabases({}, {}));
}

}  // namespace
}  // namespace mossgate::browse
