#include "base/html_escape.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;
using namespace std::string_literals;

struct HtmlEscapeCase {
  std::string name, in, wantSpecials, wantPageText;
};

class HtmlEscapeTest : public ::testing::TestWithParam<HtmlEscapeCase> {};

TEST_P(HtmlEscapeTest, EachRule) {
  EXPECT_EQ(htmlEscape(GetParam().in, HtmlRule::Specials), GetParam().wantSpecials);
  EXPECT_EQ(htmlEscape(GetParam().in, HtmlRule::PageText), GetParam().wantPageText);
}

INSTANTIATE_TEST_SUITE_P(
    All, HtmlEscapeTest,
    ::testing::Values(
        HtmlEscapeCase{"Empty", "", "", ""},
        HtmlEscapeCase{"Plain", "plain/path", "plain/path", "plain/path"},
        HtmlEscapeCase{"FiveSpecials", "<a href=\"x\">'&'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;",
                       "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        HtmlEscapeCase{"PlusOnlyInPageText", "/a+b?q=1+2", "/a+b?q=1+2", "/a&#43;b?q=1&#43;2"},
        HtmlEscapeCase{"NulOnlyInPageText", "a\0b"s, "a\0b"s, "a\xEF\xBF\xBD" "b"},
        HtmlEscapeCase{"InvalidUtf8Copied", "\xff\x80<", "\xff\x80&lt;", "\xff\x80&lt;"},
        HtmlEscapeCase{"RedirectLink", "/%E6%96%87/?a=1&b='x'", "/%E6%96%87/?a=1&amp;b=&#39;x&#39;",
                       "/%E6%96%87/?a=1&amp;b=&#39;x&#39;"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::base
