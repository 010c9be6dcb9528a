#include "base/media_type.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct MediaCase {
  std::string name, value;
  bool ok;
  std::string type;
  std::map<std::string, std::string> params;
};
class ParseMediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(ParseMediaTypeTest, Parses) {
  const auto& c = GetParam();
  const auto got = parseMediaType(c.value);
  ASSERT_EQ(got.has_value(), c.ok);
  if (!got) return;
  EXPECT_EQ(got->type, c.type);
  EXPECT_EQ(got->params, c.params);
}

INSTANTIATE_TEST_SUITE_P(
    All, ParseMediaTypeTest,
    ::testing::Values(
        MediaCase{"Plain", "form-data", true, "form-data", {}},
        MediaCase{"QuotedParameterWithEscapes", "a/b; Name=\"x \\\"y\\\"\"", true, "a/b", {{"name", "x \"y\""}}},
        MediaCase{"BareTrailingSemicolon", "a/b;", true, "a/b", {}},
        MediaCase{"PlusInSubtype", "image/svg+xml", true, "image/svg+xml", {}},
        MediaCase{"ExtraSlash", "bad/type/extra", false, "", {}},
        MediaCase{"BlankInType", "bad type", false, "", {}},
        MediaCase{"EmptyValue", "a/b; c=", false, "", {}},
        MediaCase{"NoSemicolon", "a/b c=1", false, "", {}},
        MediaCase{"HeaderInjection", "a/b\r\nX: y", false, "", {}},
        MediaCase{"Empty", "", false, "", {}},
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

}  // namespace
}  // namespace mossgate::base
