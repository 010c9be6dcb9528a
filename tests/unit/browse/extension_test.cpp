#include "browse/extension.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

struct ExtensionCase {
  std::string name, path, wantExtension, wantBase;
};
class ExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTest, ExtensionAndBaseName) {
  const auto& c = GetParam();
  EXPECT_EQ(extensionOf(c.path), c.wantExtension);
  EXPECT_EQ(baseNameOf(c.path), c.wantBase);
}

INSTANTIATE_TEST_SUITE_P(
    All, ExtensionTest,
    ::testing::Values(ExtensionCase{"LastDotWins", "/srv/archive.tar.gz", ".gz", "archive.tar.gz"},
                      ExtensionCase{"DotFile", "/srv/.bashrc", ".bashrc", ".bashrc"},
                      ExtensionCase{"TrailingDot", "/srv/name.", ".", "name."},
                      ExtensionCase{"NoDot", "/srv/README", "", "README"},
                      ExtensionCase{"DotInDirectoryOnly", "/srv/v1.2/README", "", "README"},
                      ExtensionCase{"UpperCaseKept", "/srv/photo.PNG", ".PNG", "photo.PNG"},
                      ExtensionCase{"NoSlash", "notes.txt", ".txt", "notes.txt"},
                      ExtensionCase{"Utf8Name", "/srv/子目录/文件.文本", ".文本", "文件.文本"},
                      ExtensionCase{"Empty", "", "", ""}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::browse
