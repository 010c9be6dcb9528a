#include "base/target.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct TargetCase {
  std::string name, target;
  bool connect;
  bool ok;
  std::string path, rawQuery;
};

class ParseTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseTargetTest, Splits) {
  const auto& c = GetParam();
  const auto t = parseTarget(c.target, c.connect);
  ASSERT_EQ(t.has_value(), c.ok) << c.target;
  if (!t) return;
  EXPECT_EQ(t->path, c.path);
  EXPECT_EQ(t->rawQuery, c.rawQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTargetTest,
    ::testing::Values(
        TargetCase{"Root", "/", false, true, "/", ""},
        TargetCase{"PathAndQuery", "/p?q", false, true, "/p", "q"},
        TargetCase{"QueryAfterFirstMark", "/p?a=1?b=2", false, true, "/p", "a=1?b=2"},
        TargetCase{"EmptyQuery", "/p?", false, true, "/p", ""},
        TargetCase{"QueryNotDecoded", "/p?a=%20", false, true, "/p", "a=%20"},
        TargetCase{"PathDecoded", "/a%20b/%C3%BC", false, true, "/a b/\xc3\xbc", ""},
        TargetCase{"EncodedQuestionMarkStaysInPath", "/a%3Fb?c", false, true, "/a?b", "c"},
        TargetCase{"NulNotCut", "/a%00b", false, true, std::string("/a\0b", 4), ""},
        TargetCase{"EncodedSlash", "/a%2Fb", false, true, "/a/b", ""},
        TargetCase{"FragmentMarkKept", "/a#b", false, true, "/a#b", ""},
        TargetCase{"BadEscape", "/a%zz", false, false, "", ""},
        TargetCase{"BadEscapeInQueryIgnored", "/a?%zz", false, true, "/a", "%zz"},
        TargetCase{"ShortEscape", "/a%2", false, false, "", ""},
        TargetCase{"AbsoluteForm", "http://example.com/p?q", false, true, "/p", "q"},
        TargetCase{"AbsoluteFormWithPort", "http://example.com:8000/a%20b", false, true, "/a b", ""},
        TargetCase{"AbsoluteFormNoPath", "http://example.com", false, true, "", ""},
        TargetCase{"AbsoluteFormQueryOnly", "http://example.com?x=1", false, true, "", "x=1"},
        TargetCase{"HttpsScheme", "https://h/x", false, true, "/x", ""},
        TargetCase{"Relative", "foo/bar", false, false, "", ""},
        TargetCase{"Empty", "", false, false, "", ""},
        TargetCase{"AuthorityForConnect", "example.com:443", true, true, "", ""},
        TargetCase{"AuthorityWithoutConnect", "example.com:443", false, false, "", ""},
        TargetCase{"PathForConnect", "/x/../y", true, true, "/x/../y", ""}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace mossgate::base
