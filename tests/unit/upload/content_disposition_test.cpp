/*
 * Feeds Content-Disposition values to formName and dispositionFileName and compares both answers.
 * Either function gives an empty string when it finds no value, so one header can yield the one
 * and not the other.
 */
#include "support/case_printer.h"
#include "upload/content_disposition.h"

#include <gtest/gtest.h>

namespace mossgate::upload {
namespace {

using ::mossgate::testing::PrintTo;

struct DispositionCase {
  std::string name, header, formName, fileName;
};
class ContentDispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, ReadsNameAndFileName) {
  const auto& c = GetParam();
  EXPECT_EQ(formName(c.header), c.formName);
  EXPECT_EQ(dispositionFileName(c.header), c.fileName);
}

// "attachment" gives the file name "x" but no form name, as formName wants the type form-data, in
// whatever case. Percent escapes are decoded in filename* only; in a plain filename "%22" stays
// three characters.
INSTANTIATE_TEST_SUITE_P(
    All, ContentDispositionTest,
    ::testing::Values(
        DispositionCase{"Browser", "form-data; name=\"file\"; filename=\"a b.txt\"", "file", "a b.txt"},
        DispositionCase{"TypeAnyCase", "FORM-DATA; name=file", "file", ""},
        DispositionCase{"Attachment", "attachment; name=file; filename=x", "", "x"},
        DispositionCase{"Missing", "", "", ""},
        DispositionCase{"Malformed", "form-data; name=\"file", "", ""},
        DispositionCase{"ExtendedFileName", "form-data; name=file; filename*=UTF-8''%E2%82%AC.txt", "file",
                        "\xE2\x82\xAC.txt"},
        DispositionCase{"PercentEncodedQuoteStaysEncoded", "form-data; name=file; filename=\"a%22b\"", "file",
                        "a%22b"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::upload
