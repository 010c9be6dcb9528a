#include "pages/escape.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate::pages {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::string_literals;

struct EscapeCase {
  std::string name;
  std::string value;
  std::string want;
};

std::string caseName(const ::testing::TestParamInfo<EscapeCase>& p) { return p.param.name; }

// What appendEscaped writes after what out already holds; the length it
// returns, and the one it measures without writing, must be what it wrote.
std::string escapeTestWrite(Escaping escaping, const std::string& value) {
  std::string out = "prefix";
  const std::size_t written = appendEscaped(&out, escaping, value);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  EXPECT_EQ(written, out.size() - 6) << value;
  EXPECT_EQ(appendEscaped(nullptr, escaping, value), out.size() - 6) << value;
  return out.substr(6);
}

class HtmlTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(HtmlTextTest, Escapes) { EXPECT_EQ(escapeTestWrite(Escaping::Text, GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, HtmlTextTest,
    ::testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Plain", "hello world", "hello world"},
        EscapeCase{"AngleBrackets", "<script>", "&lt;script&gt;"},
        EscapeCase{"Ampersand", "a&b", "a&amp;b"},
        EscapeCase{"Quotes", "\"'", "&#34;&#39;"},
        EscapeCase{"Plus", "1+1", "1&#43;1"},
        EscapeCase{"NulBecomesReplacementChar", "a\0b"s, "a\xEF\xBF\xBD" "b"},
        EscapeCase{"ChineseUnchanged", "目录列表: /照片/", "目录列表: /照片/"},
        EscapeCase{"InvalidUtf8Unchanged", "\xff\xfe\x80", "\xff\xfe\x80"},
        EscapeCase{"ControlBytesUnchanged", "\t\n\x01\x7f", "\t\n\x01\x7f"},
        EscapeCase{"AllAtOnce", "<&>\"'+\0"s, "&lt;&amp;&gt;&#34;&#39;&#43;\xEF\xBF\xBD"}),
    caseName);

class HrefValueTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(HrefValueTest, Escapes) { EXPECT_EQ(escapeTestWrite(Escaping::Href, GetParam().value), GetParam().want); }

const std::string kBlocked = "#" + std::string(kUnsafeLinkMarker);

INSTANTIATE_TEST_SUITE_P(
    All, HrefValueTest,
    ::testing::Values(
        EscapeCase{"Root", "/", "/"},
        EscapeCase{"SpaceAmpersandPlus", "/docs/a b&c+d.txt", "/docs/a%20b&amp;c&#43;d.txt"},
        EscapeCase{"Chinese", "/文件", "/%e6%96%87%e4%bb%b6"},
        EscapeCase{"Quotes", "/a\"b'c", "/a%22b%27c"},
        EscapeCase{"MarkupCharacters", "/<x>()\\^`{|}", "/%3cx%3e%28%29%5c%5e%60%7b%7c%7d"},
        EscapeCase{"ReservedKept", "/!#$*,/:;=?@[]-._~", "/!#$*,/:;=?@[]-._~"},
        EscapeCase{"ValidEscapeKept", "/a%2Fb%e6", "/a%2Fb%e6"},
        EscapeCase{"LoneOrBadPercentEncoded", "/100%/%zz/%4", "/100%25/%25zz/%254"},
        EscapeCase{"ControlBytesAndDel", "/\x01\x1f\x7f\0"s, "/%01%1f%7f%00"},
        EscapeCase{"InvalidUtf8", "/\xff", "/%ff"},
        EscapeCase{"JavascriptSchemeBlocked", "javascript:alert(1)", kBlocked},
        EscapeCase{"SchemeCaseIgnoredWhenBlocking", "JaVaScRiPt:x", kBlocked},
        EscapeCase{"DataSchemeBlocked", "data:text/html,x", kBlocked},
        EscapeCase{"EmptySchemeBlocked", ":x", kBlocked},
        EscapeCase{"HttpAllowed", "http://h/a b", "http://h/a%20b"},
        EscapeCase{"HttpsAnyCase", "HTTPS://h/", "HTTPS://h/"},
        EscapeCase{"MailtoAllowed", "mailto:a@b", "mailto:a@b"},
        EscapeCase{"SlashBeforeColonIsNoScheme", "/a:b", "/a:b"},
        EscapeCase{"RelativeWithColonAfterSlash", "x/javascript:1", "x/javascript:1"}),
    caseName);

class ScriptStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ScriptStringTest, Escapes) { EXPECT_EQ(escapeTestWrite(Escaping::Script, GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, ScriptStringTest,
    ::testing::Values(
        EscapeCase{"Plain", "/docs/", "\\/docs\\/"},
        EscapeCase{"ShortEscapes", "\t\n\f\r", "\\t\\n\\f\\r"},
        EscapeCase{"Nul", "\0"s, "\\u0000"},
        EscapeCase{"VerticalTab", "\x0b", "\\u000b"},
        EscapeCase{"OtherControls", "\x01\x1f\x08", "\\u0001\\u001f\\u0008"},
        EscapeCase{"Quotes", "\"'", "\\u0022\\u0027"},
        EscapeCase{"AmpersandPlus", "&+", "\\u0026\\u002b"},
        EscapeCase{"AngleBrackets", "</script>", "\\u003c\\/script\\u003e"},
        EscapeCase{"Backslash", "a\\b", "a\\\\b"},
        EscapeCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        EscapeCase{"OtherNonAsciiUnchanged", "照片\u2027\u202a", "照片\u2027\u202a"},
        EscapeCase{"TruncatedSeparatorUnchanged", "\xE2\x80", "\xE2\x80"},
        EscapeCase{"InvalidUtf8Unchanged", "\xff", "\xff"},
        EscapeCase{"DelUnchanged", "\x7f", "\x7f"}),
    caseName);

// The sizes announced before a page is sent must be the sizes written: every
// byte value, alone, in long runs and around a "%" and the U+2028 lead bytes,
// in all three places.
TEST(EscapedSizeTest, MatchesWhatIsWritten) {
  std::vector<std::string> values;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    values.push_back(std::string(1, c));
    values.push_back("%" + std::string(1, c) + "f");
    values.push_back("\xE2\x80" + std::string(1, c));
    values.push_back(std::string(1, c) + "ttp:x");
    // Beside and inside long plain runs, which are read four bytes at a time.
    values.push_back("abcdefg" + std::string(1, c) + "hijk%4" + std::string(1, c) + "lmnopq");
    values.push_back("abcde\xE2\x80" + std::string(1, c) + "fghijklm\xE2" + std::string(1, c) + "\xA8");
  }
  values.insert(values.end(), {"javascript:alert(1)", "HTTP://x", "mailto:a@b", "/a:b", "a\u2028\u2029b", "%", "%4", ""});
  for (const std::string& v : values) {
    for (const Escaping escaping : {Escaping::Text, Escaping::Href, Escaping::Script}) {
      std::string written;
      const std::size_t length = appendEscaped(&written, escaping, v);
      EXPECT_EQ(length, written.size()) << v;
      EXPECT_EQ(appendEscaped(nullptr, escaping, v), written.size()) << v;
    }
  }
}

}  // namespace
}  // namespace mossgate::pages
