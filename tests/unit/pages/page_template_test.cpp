#include "pages/page_template.h"

#include <gtest/gtest.h>

#include <string>

#include "pages/page_data.h"
#include "pages/page_program.h"
#include "pages/record_fields.h"

namespace mossgate::pages {
namespace {

using namespace std::string_literals;

// Parses text as a page over ErrorPage and renders it with message.
std::string renderWithMessage(const std::string& text, const std::string& message, std::string* error = nullptr) {
  const PageProgram program = PageProgram::compile("t", parseTemplate("t", text), recordFields<ErrorPage>());
  ErrorPage page{message, 404};
  std::string out, err;
  const bool ok = program.execute(&page, "2024-03-05 14:07", out, err);
  if (error != nullptr) *error = ok ? "" : err;
  return ok ? out : "<failed: " + err + ">";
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
        ContextCase{"ElementText", "<p>{{.Message}}</p>", "<p>&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</p>"},
        ContextCase{"TopLevelText", "{{.Message}}", "&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD"},
        ContextCase{"Title", "<title>x {{.Message}}</title>", "<title>x &lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</title>"},
        ContextCase{"HrefStart", "<a class=\"x\" href=\"{{.Message}}\">", "<a class=\"x\" href=\"%3ca%20b%3e&amp;%27%22&#43;/%00\">"},
        ContextCase{"HrefUpperCaseName", "<a HREF=\"{{.Message}}\">", "<a HREF=\"%3ca%20b%3e&amp;%27%22&#43;/%00\">"},
        ContextCase{"ScriptSingleQuoted", "<script>const p = '{{.Message}}';</script>",
                    "<script>const p = '\\u003ca b\\u003e\\u0026\\u0027\\u0022\\u002b\\/\\u0000';</script>"},
        ContextCase{"ScriptStringAfterText", "<script>f('x{{.Message}}y')</script>",
                    "<script>f('x\\u003ca b\\u003e\\u0026\\u0027\\u0022\\u002b\\/\\u0000y')</script>"},
        ContextCase{"IntegerInText", "<h1>错误 {{.StatusCode}}</h1>", "<h1>错误 404</h1>"},
        ContextCase{"NowInText", "<p>{{now}}</p>", "<p>2024-03-05 14:07</p>"},
        ContextCase{"TextAfterScriptEnds", "<script>'a'</script><b>{{.Message}}</b>",
                    "<script>'a'</script><b>&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</b>"},
        ContextCase{"SpacesInsideAction", "<p>{{ .StatusCode }}</p>", "<p>404</p>"}),
    [](const auto& p) { return p.param.name; });

struct RefusedCase {
  std::string name;
  std::string text;
};

class RefusedPlaceTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPlaceTest, IsAParseError) {
  const ParsedTemplate parsed = parseTemplate("t", GetParam().text);
  EXPECT_TRUE(parsed.nodes.empty());
  EXPECT_TRUE(parsed.error.starts_with("template: t:")) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    All, RefusedPlaceTest,
    ::testing::Values(
        RefusedCase{"OtherAttribute", "<a title=\"{{.Message}}\">"},
        RefusedCase{"EventHandlerAttribute", "<a onclick=\"{{.Message}}\">"},
        RefusedCase{"StyleAttribute", "<p style=\"{{.Message}}\">"},
        RefusedCase{"HrefAfterItsStart", "<a href=\"/x/{{.Message}}\">"},
        RefusedCase{"HrefSecondInsertion", "<a href=\"{{.Message}}{{.Message}}\">"},
        RefusedCase{"HrefSingleQuoted", "<a href='{{.Message}}'>"},
        RefusedCase{"HrefUnquoted", "<a href={{.Message}}>"},
        RefusedCase{"AttributeName", "<a {{.Message}}=1>"},
        RefusedCase{"BetweenAttributes", "<a {{.Message}}>"},
        RefusedCase{"TagName", "<{{.Message}}>"},
        RefusedCase{"TagNameTail", "<a{{.Message}}>"},
        RefusedCase{"EndTag", "</{{.Message}}>"},
        RefusedCase{"ScriptCode", "<script>var x = {{.Message}};</script>"},
        RefusedCase{"ScriptDoubleQuoted", "<script>var x = \"{{.Message}}\";</script>"},
        RefusedCase{"ScriptTemplateLiteral", "<script>var x = `{{.Message}}`;</script>"},
        RefusedCase{"ScriptLineComment", "<script>// {{.Message}}\n</script>"},
        RefusedCase{"ScriptBlockComment", "<script>/* {{.Message}} */</script>"},
        RefusedCase{"ScriptStringAfterBackslash", "<script>'\\{{.Message}}'</script>"},
        RefusedCase{"ScriptStringCompletingEndTag", "<script>'</scr{{.Message}}'</script>"},
        RefusedCase{"ScriptStringAfterLessThan", "<script>'<{{.Message}}'</script>"},
        RefusedCase{"StyleSheet", "<style>p { color: {{.Message}} }</style>"},
        RefusedCase{"StyleString", "<style>p::after { content: '{{.Message}}' }</style>"},
        RefusedCase{"MarkupComment", "<!-- {{.Message}} -->"},
        RefusedCase{"Doctype", "<!DOCTYPE {{.Message}}>"},
        RefusedCase{"RightAfterLessThan", "a <{{.Message}}"},
        RefusedCase{"IfInTagName", "<a{{if .Message}}x{{end}}>"},
        RefusedCase{"IfBranchesEndApart", "{{if .Message}}<a href=\"{{else}}x{{end}}\">"},
        RefusedCase{"IfWithoutElseLeavesTag", "{{if .Message}}<b{{end}}>"},
        RefusedCase{"RangeBodyEndsElsewhere", "{{range .Message}}<script>{{end}}"},
        RefusedCase{"IfSplittingScriptEndTag", "<script>'</scr{{if .Message}}{{end}}ipt>'</script>"},
        RefusedCase{"UnknownAction", "{{foo}}"},
        RefusedCase{"UnknownFunctionCall", "{{now .Message}}"},
        RefusedCase{"UnclosedAction", "{{.Message"},
        RefusedCase{"MissingEnd", "{{if .Message}}x"},
        RefusedCase{"StrayEnd", "x{{end}}"},
        RefusedCase{"StrayElse", "x{{else}}"},
        RefusedCase{"ElseInRange", "{{range .Message}}a{{else}}b{{end}}"},
        RefusedCase{"TwoElses", "{{if .Message}}a{{else}}b{{else}}c{{end}}"},
        RefusedCase{"RangeWithoutField", "{{range Files}}{{end}}"},
        RefusedCase{"EndsInsideComment", "a <!-- never closed"},
        RefusedCase{"EndsInsideTag", "<a href=\"x"},
        RefusedCase{"EndsInsideScript", "<script>var a;"},
        RefusedCase{"LineBreakInScriptString", "<script>var a = 'x\ny';</script>"},
        RefusedCase{"HtmlCommentOpenerInScript", "<script><!-- x</script>"}),
    [](const auto& p) { return p.param.name; });

TEST(ParseTemplateTest, ErrorNamesTemplateAndLine) {
  const ParsedTemplate parsed = parseTemplate("directory", "a\nb\n<a title=\"{{.Title}}\">");
  EXPECT_TRUE(parsed.error.starts_with("template: directory:3: ")) << parsed.error;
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
        StripCase{"CommentInScriptStringWithInsertion", "<script>p = '// {{.Message}}';</script>",
                  "<script>p = '// m';</script>"},
        StripCase{"NonCommentMarkupKept", "<!DOCTYPE html>\n<p class=\"a\">&amp; é</p>", "<!DOCTYPE html>\n<p class=\"a\">&amp; é</p>"}),
    [](const auto& p) { return p.param.name; });

// A page over DirectoryListing with a loop and a condition.
TEST(PageProgramTest, LoopsAndConditions) {
  const std::string text =
      "<ul>{{range .Files}}<li><a href=\"{{.Path}}\">{{if .IsDir}}D{{else}}F{{end}} {{.Name}}</a></li>{{end}}</ul>";
  const PageProgram program =
      PageProgram::compile("t", parseTemplate("t", text), recordFields<DirectoryListing>());
  DirectoryListing listing;
  listing.Files = {{"sub", "/sub/", "-", "", true, false}, {"a&b", "/a&b", "1 B", "x", false, false}};
  std::string out, error;
  ASSERT_TRUE(program.execute(&listing, "", out, error)) << error;
  EXPECT_EQ(out, "<ul><li><a href=\"/sub/\">D sub</a></li><li><a href=\"/a&amp;b\">F a&amp;b</a></li></ul>");

  DirectoryListing empty;
  out.clear();
  ASSERT_TRUE(program.execute(&empty, "", out, error));
  EXPECT_EQ(out, "<ul></ul>");
}

TEST(PageProgramTest, UnknownFieldFailsWhenExecuted) {
  const PageProgram program =
      PageProgram::compile("t", parseTemplate("t", "a{{range .Files}}{{.Title}}{{end}}"), recordFields<DirectoryListing>());
  EXPECT_TRUE(program.parseError().empty());
  DirectoryListing listing;
  std::string out, error;
  // Not reached: no element, nothing to evaluate.
  EXPECT_TRUE(program.execute(&listing, "", out, error));
  listing.Files.resize(1);
  out.clear();
  EXPECT_FALSE(program.execute(&listing, "", out, error));
  EXPECT_NE(error.find("can't evaluate field Title in type pages.FileInfo"), std::string::npos) << error;
}

TEST(PageProgramTest, ParseErrorIsKept) {
  const PageProgram program =
      PageProgram::compile("t", parseTemplate("t", "<a title=\"{{.Message}}\">"), recordFields<ErrorPage>());
  EXPECT_FALSE(program.parseError().empty());
  ErrorPage page;
  std::string out, error;
  EXPECT_FALSE(program.execute(&page, "", out, error));
  EXPECT_EQ(out, "");
}

TEST(PageProgramTest, ListFieldCannotBeWrittenAndTextCannotBeLooped) {
  DirectoryListing listing;
  std::string out, error;
  const PageProgram writesList =
      PageProgram::compile("t", parseTemplate("t", "{{.Files}}"), recordFields<DirectoryListing>());
  EXPECT_FALSE(writesList.execute(&listing, "", out, error));
  const PageProgram loopsText =
      PageProgram::compile("t", parseTemplate("t", "{{range .Title}}{{end}}"), recordFields<DirectoryListing>());
  EXPECT_FALSE(loopsText.execute(&listing, "", out, error));
}

TEST(PageProgramTest, EstimateCoversTheRenderedPage) {
  const std::string text = "<p>{{.Title}}</p>{{range .Files}}<a href=\"{{.Path}}\">{{.Name}}</a>{{end}}";
  const PageProgram program =
      PageProgram::compile("t", parseTemplate("t", text), recordFields<DirectoryListing>());
  DirectoryListing listing{"目录列表: /照片/", "/照片/", "", {}, "/srv"};
  for (int i = 0; i < 100; ++i) listing.Files.push_back({"照片" + std::to_string(i), "/照片/照片" + std::to_string(i), "1 B", "", false, false});
  std::string out, error;
  ASSERT_TRUE(program.execute(&listing, "", out, error));
  EXPECT_GE(program.estimateSize(&listing), out.size());
}

}  // namespace
}  // namespace mossgate::pages
