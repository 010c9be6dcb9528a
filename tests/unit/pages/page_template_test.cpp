#include "pages/page_template.h"

#include <gtest/gtest.h>

#include <string>

#include "pages/page_data.h"
#include "pages/render_template.h"
#include "support/case_printer.h"

namespace mossgate::pages {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::string_literals;

// Reads text as a page over ErrorPage and renders it with message.
std::string renderWithMessage(const std::string& text, const std::string& message) {
  const auto parsed = parseTemplate("t", text);
  if (!parsed) return "<refused: " + parsed.error() + ">";
  const auto page = renderPage(*parsed, ErrorPage{message, 404}, "2024-03-05 14:07");
  return page ? *page : "<failed: " + page.error().detail + ">";
}

struct ContextCase {
  std::string name;
  std::string text;
  std::string want;  // with Message = "<a b>&'\"+/\0"
};

class InsertContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(InsertContextTest, EscapesForThePlace) {
  const auto& c = GetParam();
  EXPECT_EQ(renderWithMessage(c.text, "<a b>&'\"+/\0"s), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, InsertContextTest,
    ::testing::Values(
        ContextCase{"ElementText", "<p>{{text .Message}}</p>", "<p>&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</p>"},
        ContextCase{"TopLevelText", "{{text .Message}}", "&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD"},
        ContextCase{"Title", "<title>x {{text .Message}}</title>", "<title>x &lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</title>"},
        ContextCase{"HrefStart", "<a class=\"x\" href=\"{{href .Message}}\">", "<a class=\"x\" href=\"%3ca%20b%3e&amp;%27%22&#43;/%00\">"},
        ContextCase{"HrefUpperCaseName", "<a HREF=\"{{href .Message}}\">", "<a HREF=\"%3ca%20b%3e&amp;%27%22&#43;/%00\">"},
        ContextCase{"ScriptSingleQuoted", "<script>const p = '{{js .Message}}';</script>",
                    "<script>const p = '\\u003ca b\\u003e\\u0026\\u0027\\u0022\\u002b\\/\\u0000';</script>"},
        ContextCase{"ScriptStringAfterText", "<script>f('x{{js .Message}}y')</script>",
                    "<script>f('x\\u003ca b\\u003e\\u0026\\u0027\\u0022\\u002b\\/\\u0000y')</script>"},
        ContextCase{"IntegerInText", "<h1>错误 {{text .StatusCode}}</h1>", "<h1>错误 404</h1>"},
        ContextCase{"NowInText", "<p>{{text now}}</p>", "<p>2024-03-05 14:07</p>"},
        ContextCase{"TextAfterScriptEnds", "<script>'a'</script><b>{{text .Message}}</b>",
                    "<script>'a'</script><b>&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</b>"},
        ContextCase{"SpacesInsideAction", "<p>{{ text .StatusCode }}</p>", "<p>404</p>"}),
    [](const auto& p) { return p.param.name; });

struct RefusedCase {
  std::string name;
  std::string text;
};

class RefusedPlaceTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPlaceTest, IsRefusedWhenRead) {
  const auto parsed = parseTemplate("t", GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("template: t:")) << parsed.error();
}

// Each hole where its escaping would not protect the page.
INSTANTIATE_TEST_SUITE_P(
    All, RefusedPlaceTest,
    ::testing::Values(
        RefusedCase{"TextInAttribute", "<a title=\"{{text .Message}}\">"},
        RefusedCase{"TextInEventHandler", "<a onclick=\"{{text .Message}}\">"},
        RefusedCase{"TextInScript", "<script>var x = '{{text .Message}}';</script>"},
        RefusedCase{"TextInStyleSheet", "<style>p { color: {{text .Message}} }</style>"},
        RefusedCase{"TextInMarkupComment", "<!-- {{text .Message}} -->"},
        RefusedCase{"TextAsTagName", "<{{text .Message}}>"},
        RefusedCase{"TextAfterLessThan", "a <{{text .Message}}"},
        RefusedCase{"TextBetweenAttributes", "<a {{text .Message}}>"},
        RefusedCase{"TextInDoctype", "<!DOCTYPE {{text .Message}}>"},
        RefusedCase{"HrefAfterItsStart", "<a href=\"/x/{{href .Message}}\">"},
        RefusedCase{"HrefSecondInsertion", "<a href=\"{{href .Message}}{{href .Message}}\">"},
        RefusedCase{"HrefSingleQuoted", "<a href='{{href .Message}}'>"},
        RefusedCase{"HrefUnquoted", "<a href={{href .Message}}>"},
        RefusedCase{"HrefOtherAttribute", "<img src=\"{{href .Message}}\">"},
        RefusedCase{"HrefInElementText", "<p>{{href .Message}}</p>"},
        RefusedCase{"JsInScriptCode", "<script>var x = {{js .Message}};</script>"},
        RefusedCase{"JsDoubleQuoted", "<script>var x = \"{{js .Message}}\";</script>"},
        RefusedCase{"JsTemplateLiteral", "<script>var x = `{{js .Message}}`;</script>"},
        RefusedCase{"JsInLineComment", "<script>// '{{js .Message}}'\n</script>"},
        RefusedCase{"JsInBlockComment", "<script>/* '{{js .Message}}' */</script>"},
        RefusedCase{"JsAfterBackslash", "<script>'\\{{js .Message}}'</script>"},
        RefusedCase{"JsCompletingEndTag", "<script>'</scr{{js .Message}}'</script>"},
        RefusedCase{"JsAfterLessThan", "<script>'<{{js .Message}}'</script>"},
        RefusedCase{"JsInElementText", "<p>'{{js .Message}}'</p>"},
        RefusedCase{"JsInStyleString", "<style>p::after { content: '{{js .Message}}' }</style>"},
        RefusedCase{"IfInTagName", "<a{{if .IsDir}}x{{end}}>"},
        RefusedCase{"IfBranchesEndApart", "{{if .IsDir}}<a href=\"{{else}}x{{end}}\">"},
        RefusedCase{"IfWithoutElseLeavesTag", "{{if .IsDir}}<b{{end}}>"},
        RefusedCase{"RangeBodyEndsElsewhere", "{{range .Files}}<script>{{end}}</script>"},
        RefusedCase{"NoEscapingNamed", "<p>{{.Message}}</p>"},
        RefusedCase{"UnknownEscaping", "<p>{{html .Message}}</p>"},
        RefusedCase{"UnknownField", "<p>{{text .Nothing}}</p>"},
        RefusedCase{"NowInHref", "<a href=\"{{href now}}\">"},
        RefusedCase{"UnclosedHole", "{{text .Message"},
        RefusedCase{"MissingEnd", "{{if .IsDir}}x"},
        RefusedCase{"StrayEnd", "x{{end}}"},
        RefusedCase{"StrayElse", "x{{else}}"},
        RefusedCase{"ElseInRange", "{{range .Files}}a{{else}}b{{end}}"},
        RefusedCase{"RangeWithoutField", "{{range Files}}{{end}}"},
        RefusedCase{"EndsInsideComment", "a <!-- never closed"},
        RefusedCase{"EndsInsideTag", "<a href=\"x"},
        RefusedCase{"EndsInsideScript", "<script>var a;"}),
    [](const auto& p) { return p.param.name; });

TEST(ParseTemplateTest, RefusalNamesTemplateAndLine) {
  const auto parsed = parseTemplate("directory", "a\nb\n<a title=\"{{text .Title}}\">");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("template: directory:3: ")) << parsed.error();
}

struct StripCase {
  std::string name;
  std::string text;
  std::string want;
};

class CommentStripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(CommentStripTest, RemovesCommentsOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(renderWithMessage(c.text, "m"), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, CommentStripTest,
    ::testing::Values(
        StripCase{"MarkupComment", "a<!-- note -->b", "ab"},
        StripCase{"MarkupCommentAroundMarkup", "<p>x</p><!-- <p>{y}</p> -->\n<p>z</p>", "<p>x</p>\n<p>z</p>"},
        StripCase{"EmptyMarkupComments", "a<!---->b<!-->c<!--->d", "abcd"},
        StripCase{"StyleComment", "<style>a { color: red; /* why */ }</style>", "<style>a { color: red;  }</style>"},
        StripCase{"StyleCommentBetweenTokens", "<style>a/**/b{}</style>", "<style>a b{}</style>"},
        StripCase{"StyleCommentInsideStringKept", "<style>p::after{content:'/* x */'}</style>",
                  "<style>p::after{content:'/* x */'}</style>"},
        StripCase{"ScriptLineComment", "<script>var a = 1; // note\nvar b = 2;</script>", "<script>var a = 1; \nvar b = 2;</script>"},
        StripCase{"ScriptLineCommentAtEnd", "<script>a(); // note</script>", "<script>a(); </script>"},
        StripCase{"ScriptBlockComment", "<script>a(); /* note */ b();</script>", "<script>a();  b();</script>"},
        StripCase{"ScriptBlockCommentJoiningTokens", "<script>return/**/x</script>", "<script>return x</script>"},
        StripCase{"ScriptBlockCommentSpanningLines", "<script>return/*\n*/x</script>", "<script>return\nx</script>"},
        StripCase{"SlashesInSingleQuotedString", "<script>u = 'http://x/*y*/';</script>", "<script>u = 'http://x/*y*/';</script>"},
        StripCase{"SlashesInDoubleQuotedString", "<script>u = \"//a\" // c\n</script>", "<script>u = \"//a\" \n</script>"},
        StripCase{"SlashesInTemplateLiteral", "<script>u = `//a${ {b: '//c'}.b }//d`; // e\n</script>",
                  "<script>u = `//a${ {b: '//c'}.b }//d`; \n</script>"},
        StripCase{"EscapedQuoteInString", "<script>u = 'it\\'s // here';</script>", "<script>u = 'it\\'s // here';</script>"},
        StripCase{"DivisionKept", "<script>x = a / b / c;</script>", "<script>x = a / b / c;</script>"},
        StripCase{"CommentInScriptStringWithInsertion", "<script>p = '// {{js .Message}}';</script>",
                  "<script>p = '// m';</script>"},
        StripCase{"NonCommentMarkupKept", "<!DOCTYPE html>\n<p class=\"a\">&amp; é</p>", "<!DOCTYPE html>\n<p class=\"a\">&amp; é</p>"}),
    [](const auto& p) { return p.param.name; });

// A page over DirectoryListing with a loop and a condition.
TEST(RenderPageTest, LoopsAndConditions) {
  const auto parsed = parseTemplate(
      "t", "<ul>{{range .Files}}<li><a href=\"{{href .Path}}\">{{if .IsDir}}D{{else}}F{{end}} {{text .Name}}</a></li>{{end}}</ul>");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  DirectoryListing listing;
  listing.Files = {{"sub", "/sub/", "-", "", true, false}, {"a&b", "/a&b", "1 B", "x", false, false}};
  auto out = renderPage(*parsed, listing, "");
  ASSERT_TRUE(out.has_value()) << out.error().detail;
  EXPECT_EQ(*out, "<ul><li><a href=\"/sub/\">D sub</a></li><li><a href=\"/a&amp;b\">F a&amp;b</a></li></ul>");
  out = renderPage(*parsed, DirectoryListing{}, "");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "<ul></ul>");
}

// A field the record lacks, or one used as what it is not, fails the
// render as a whole, rows or no rows.
TEST(RenderPageTest, FieldsTheRecordLacksFail) {
  struct Case {
    std::string text;
    std::string wantInMessage;
  };
  for (const Case& c : std::vector<Case>{
           {"a{{range .Files}}{{text .Title}}{{end}}", "can't evaluate field Title in type pages.FileInfo"},
           {"<p>{{text .Files}}</p>", "Files"},
           {"{{range .Title}}{{end}}", "Title"},
           {"{{if .Title}}{{end}}", "Title"},
           {"<p>{{text .Message}}</p>", "can't evaluate field Message in type pages.DirectoryListing"}}) {
    const auto parsed = parseTemplate("t", c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    const auto out = renderPage(*parsed, DirectoryListing{}, "");
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().stage, PageFailure::Stage::Execute);
    EXPECT_NE(out.error().detail.find(c.wantInMessage), std::string::npos) << out.error().detail;
  }
}

}  // namespace
}  // namespace mossgate::pages
