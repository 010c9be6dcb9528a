#include "pages/render_template.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_printer.h"

namespace mossgate::pages {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::string_literals;

Values splitTestValues(std::string_view message) {
  Values values{};
  values[static_cast<std::size_t>(Field::Message)] = message;
  values[static_cast<std::size_t>(Field::StatusCode)] = "404";
  values[static_cast<std::size_t>(Field::Now)] = "2024-03-05 14:07";
  return values;
}

// Reads text as a page without rows and writes it with message.
std::string splitTestRender(PageKind kind, const std::string& text, std::string_view message) {
  const auto split = splitPage(kind, text);
  if (!split) return "<refused: " + split.error() + ">";
  std::string out;
  const std::size_t length = walk(&out, split->head, splitTestValues(message));
  EXPECT_EQ(length, out.size());
  EXPECT_EQ(walk(nullptr, split->head, splitTestValues(message)), out.size());
  return out;
}

struct ContextCase {
  std::string name;
  std::string text;
  std::string want;  // with Message = "<a b>&'\"+/\0"
  PageKind kind = PageKind::Error;
};

class InsertContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(InsertContextTest, EscapesForThePlace) {
  const auto& c = GetParam();
  EXPECT_EQ(splitTestRender(c.kind, c.text, "<a b>&'\"+/\0"s), c.want);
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
        ContextCase{"ScriptStringThenText", "<script>f('{{js .Message}}y')</script>",
                    "<script>f('\\u003ca b\\u003e\\u0026\\u0027\\u0022\\u002b\\/\\u0000y')</script>"},
        ContextCase{"IntegerInText", "<h1>错误 {{text .StatusCode}}</h1>", "<h1>错误 404</h1>"},
        ContextCase{"NowInText", "<p>{{text now}}</p>", "<p>2024-03-05 14:07</p>", PageKind::Directory},
        ContextCase{"TextAfterScriptEnds", "<script>'a'</script><b>{{text .Message}}</b>",
                    "<script>'a'</script><b>&lt;a b&gt;&amp;&#39;&#34;&#43;/\xEF\xBF\xBD</b>"},
        ContextCase{"SpacesInsideAction", "<p>{{ text .StatusCode }}</p>", "<p>404</p>"}),
    [](const auto& p) { return p.param.name; });

struct RefusedCase {
  std::string name;
  std::string text;
  PageKind kind = PageKind::Error;
};

class RefusedPlaceTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPlaceTest, IsRefusedWhenRead) {
  const auto split = splitPage(GetParam().kind, GetParam().text);
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().starts_with("line ")) << split.error();
}

constexpr PageKind kDirectory = PageKind::Directory;

// Each hole where its escaping would not protect the page, and each text
// that is not one of the two pages' shapes.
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
        RefusedCase{"TextAfterLessThanInOneBranch",
                    "{{range .Files}}{{if .IsDir}}<{{else}}x{{end}}{{text .Name}}{{end}}", kDirectory},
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
        RefusedCase{"JsAfterStringStart", "<script>f('x{{js .Message}}')</script>"},
        RefusedCase{"JsInLineComment", "<script>// '{{js .Message}}'\n</script>"},
        RefusedCase{"JsInBlockComment", "<script>/* '{{js .Message}}' */</script>"},
        RefusedCase{"JsAfterBackslash", "<script>'\\{{js .Message}}'</script>"},
        RefusedCase{"JsCompletingEndTag", "<script>'</scr{{js .Message}}'</script>"},
        RefusedCase{"JsInElementText", "<p>'{{js .Message}}'</p>"},
        RefusedCase{"JsInStyleString", "<style>p::after { content: '{{js .Message}}' }</style>"},
        RefusedCase{"IfInTagName", "{{range .Files}}<a{{if .IsDir}}x{{end}}>{{end}}", kDirectory},
        RefusedCase{"IfBranchesEndApart", "{{range .Files}}{{if .IsDir}}<a href=\"{{else}}x{{end}}\">{{end}}", kDirectory},
        RefusedCase{"IfWithoutElseLeavesTag", "{{range .Files}}{{if .IsDir}}<b{{end}}>{{end}}", kDirectory},
        RefusedCase{"RangeBodyEndsElsewhere", "{{range .Files}}<script>{{end}}</script>", kDirectory},
        RefusedCase{"NoEscapingNamed", "<p>{{.Message}}</p>"},
        RefusedCase{"UnknownEscaping", "<p>{{html .Message}}</p>"},
        RefusedCase{"UnknownField", "<p>{{text .Nothing}}</p>"},
        RefusedCase{"OtherPagesField", "<p>{{text .Title}}</p>"},
        RefusedCase{"NowOnTheErrorPage", "<p>{{text now}}</p>"},
        RefusedCase{"RowFieldOutsideTheRow", "<p>{{text .Name}}</p>", kDirectory},
        RefusedCase{"PageFieldInsideTheRow", "{{range .Files}}{{text .Title}}{{end}}", kDirectory},
        RefusedCase{"RowsOnTheErrorPage", "{{range .Files}}{{end}}"},
        RefusedCase{"SecondRange", "{{range .Files}}a{{end}}{{range .Files}}b{{end}}", kDirectory},
        RefusedCase{"NestedRange", "{{range .Files}}{{range .Files}}{{end}}{{end}}", kDirectory},
        RefusedCase{"IfOutsideTheRow", "{{if .IsDir}}x{{end}}", kDirectory},
        RefusedCase{"NestedIf", "{{range .Files}}{{if .IsDir}}{{if .IsDir}}{{end}}{{end}}{{end}}", kDirectory},
        RefusedCase{"IfOnOtherField", "{{range .Files}}{{if .Name}}x{{end}}{{end}}", kDirectory},
        RefusedCase{"UnclosedHole", "{{text .Message"},
        RefusedCase{"MissingEnd", "{{range .Files}}{{if .IsDir}}x{{end}}", kDirectory},
        RefusedCase{"StrayEnd", "x{{end}}", kDirectory},
        RefusedCase{"StrayElse", "x{{else}}", kDirectory},
        RefusedCase{"ElseInRange", "{{range .Files}}a{{else}}b{{end}}", kDirectory},
        RefusedCase{"SecondElse", "{{range .Files}}{{if .IsDir}}a{{else}}b{{else}}c{{end}}{{end}}", kDirectory},
        RefusedCase{"RangeWithoutField", "{{range Files}}{{end}}", kDirectory},
        RefusedCase{"EndsInsideComment", "a <!-- never closed"},
        RefusedCase{"EndsInsideTag", "<a href=\"x"},
        RefusedCase{"EndsInsideScript", "<script>var a;"}),
    [](const auto& p) { return p.param.name; });

TEST(SplitPageTest, RefusalNamesTheLine) {
  const auto split = splitPage(PageKind::Directory, "a\nb\n<a title=\"{{text .Title}}\">");
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().starts_with("line 3: ")) << split.error();
}

struct StripCase {
  std::string name;
  std::string text;
  std::string want;
};

class CommentStripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(CommentStripTest, RemovesCommentsOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(splitTestRender(PageKind::Error, c.text, "m"), c.want);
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
        StripCase{"CommentAfterInsertionInScriptString", "<script>p = '{{js .Message}}// x';</script>",
                  "<script>p = 'm// x';</script>"},
        StripCase{"NonCommentMarkupKept", "<!DOCTYPE html>\n<p class=\"a\">&amp; é</p>", "<!DOCTYPE html>\n<p class=\"a\">&amp; é</p>"}),
    [](const auto& p) { return p.param.name; });

// The row is laid out once for a directory and once for a file, between the
// page's head and tail.
TEST(SplitPageTest, RowSplitByItsFlag) {
  const auto split = splitPage(
      PageKind::Directory,
      "<ul>{{range .Files}}<li><a href=\"{{href .Path}}\">{{if .IsDir}}D{{else}}F{{end}} {{text .Name}}</a></li>{{end}}</ul>");
  ASSERT_TRUE(split.has_value()) << split.error();
  Values row{};
  row[static_cast<std::size_t>(Field::Path)] = "/a&b c";
  row[static_cast<std::size_t>(Field::Name)] = "a&b";
  std::string out;
  walk(&out, split->head, {});
  walk(&out, split->rows[1], row);
  walk(&out, split->rows[0], row);
  walk(&out, split->tail, {});
  EXPECT_EQ(out, "<ul><li><a href=\"/a&amp;b%20c\">D a&amp;b</a></li><li><a href=\"/a&amp;b%20c\">F a&amp;b</a></li></ul>");
}

TEST(SplitPageTest, ConditionWithoutElseLeavesTheFileRowOut) {
  const auto split = splitPage(PageKind::Directory, "{{range .Files}}<p>{{if .IsDir}}D{{end}}{{text .Name}}</p>{{end}}");
  ASSERT_TRUE(split.has_value()) << split.error();
  Values row{};
  row[static_cast<std::size_t>(Field::Name)] = "n";
  std::string dir, file;
  walk(&dir, split->rows[1], row);
  walk(&file, split->rows[0], row);
  EXPECT_EQ(dir, "<p>Dn</p>");
  EXPECT_EQ(file, "<p>n</p>");
  EXPECT_TRUE(split->head.empty());
  EXPECT_TRUE(split->tail.empty());
}

}  // namespace
}  // namespace mossgate::pages
