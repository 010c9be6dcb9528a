/*
 * Checks the parser for header values made of a type and parameters, then formName and
 * dispositionFileName, which read single parameters out of such values. A parse case says whether
 * the value is accepted at all and, if so, which type and which decoded parameters must come out.
 */
#include "upload/media_type.h"

#include <gtest/gtest.h>

#include "upload/content_disposition.h"

namespace mossgate::upload {
namespace {

struct MediaCase {
  std::string name, value;
  bool ok;
  std::string type;
  // Keys are the lower-cased names without the "*" or "*0" endings, so the pieces of one parameter
  // end up in one entry.
  std::map<std::string, std::string> params;
};
class ParseMediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(ParseMediaTypeTest, Parses) {
  const auto& c = GetParam();
  const auto got = parseMediaType(c.value);
  // Stops the test on a mismatch, so got is not read when it is empty; a case that expects a
  // refusal ends at the next line.
  ASSERT_EQ(got.has_value(), c.ok);
  if (!got) return;
  EXPECT_EQ(got->type, c.type);
  EXPECT_EQ(got->params, c.params);
}

// A backslash escapes only a quote or another backslash here, so "C:\dir\a.txt" keeps its own.
// Numbered pieces are joined from 0 up to the first gap: n*0 and n*2 give only "x". Bytes are
// joined before they are read as text, since %E6%96 and %87 together make one character. An
// unknown charset or a bad escape drops that parameter alone, whereas a broken syntax refuses the
// whole value. Names are compared without case, so x=1 with X=2 is a conflict, but the same value
// twice is not.
INSTANTIATE_TEST_SUITE_P(
    All, ParseMediaTypeTest,
    ::testing::Values(
        MediaCase{"Plain", "form-data", true, "form-data", {}},
        MediaCase{"LowerCased", " Form-Data ; Name=\"File\"", true, "form-data", {{"name", "File"}}},
        MediaCase{"QuotedEscapes", R"(form-data; name="a\"b\\c")", true, "form-data", {{"name", "a\"b\\c"}}},
        MediaCase{"WindowsPathKeepsBackslashes", R"(form-data; filename="C:\dir\a.txt")", true, "form-data",
                  {{"filename", "C:\\dir\\a.txt"}}},
        MediaCase{"EmptyQuoted", "form-data; filename=\"\"", true, "form-data", {{"filename", ""}}},
        MediaCase{"TrailingSemicolon", "text/plain; charset=utf-8;", true, "text/plain", {{"charset", "utf-8"}}},
        MediaCase{"BlanksAroundEquals", "a/b; x = y", true, "a/b", {{"x", "y"}}},
        MediaCase{"Rfc2231Utf8", "form-data; filename*=UTF-8''%E6%96%87%20x.txt", true, "form-data",
                  {{"filename", "文 x.txt"}}},
        MediaCase{"Rfc2231Latin1", "form-data; filename*=iso-8859-1'en'caf%E9", true, "form-data",
                  {{"filename", "caf\xC3\xA9"}}},
        MediaCase{"Rfc2231Ascii", "form-data; filename*=us-ascii''a%20b", true, "form-data", {{"filename", "a b"}}},
        MediaCase{"ExtendedWinsOverPlain", "form-data; filename=\"plain.txt\"; filename*=UTF-8''ext.txt", true,
                  "form-data", {{"filename", "ext.txt"}}},
        MediaCase{"Continuations", "form-data; name*0=\"ab\"; name*1=cd; name*2=\"ef\"", true, "form-data",
                  {{"name", "abcdef"}}},
        MediaCase{"EncodedContinuations", "form-data; filename*0*=UTF-8''%E6%96; filename*1*=%87; filename*2=.txt",
                  true, "form-data", {{"filename", "文.txt"}}},
        MediaCase{"ContinuationGapStops", "a/b; n*0=x; n*2=z", true, "a/b", {{"n", "x"}}},
        MediaCase{"UnknownCharsetDropped", "a/b; n*=koi8-r''%E1", true, "a/b", {}},
        MediaCase{"BadPercentDropped", "a/b; n*=utf-8''%G1", true, "a/b", {}},
        MediaCase{"SameValueTwice", "a/b; x=1; x=1", true, "a/b", {{"x", "1"}}},
        MediaCase{"DifferentValuesTwice", "a/b; x=1; X=2", false, "", {}},
        MediaCase{"NoType", "; x=1", false, "", {}},
        MediaCase{"SlashWithoutSubtype", "multipart/", false, "", {}},
        MediaCase{"JunkAfterSubtype", "multipart/form-data x", false, "", {}},
        MediaCase{"ParamWithoutValue", "a/b; x", false, "", {}},
        MediaCase{"UnclosedQuote", "a/b; x=\"abc", false, "", {}},
        MediaCase{"DoubleSemicolon", "a/b;; x=1", false, "", {}}),
    [](const auto& p) { return p.param.name; });

// An empty expected string stands for a value that is absent or can't be read.
struct DispositionCase {
  std::string name, header, formName, fileName;
};
class ContentDispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, ReadsNameAndFileName) {
  const auto& c = GetParam();
  EXPECT_EQ(formName(c.header), c.formName);
  EXPECT_EQ(dispositionFileName(c.header), c.fileName);
}

// An unclosed quote spoils the whole header, so Malformed gives no form name although "file" can
// be made out in it.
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
