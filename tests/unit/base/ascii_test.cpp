// The shared character rules: case folding, the three blank sets, hex digits
// and the two token sets, each with the cases where the rules part ways.
#include "base/ascii.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct CaseCompare {
  std::string_view name, a, b;
  bool equal;
};

class EqualsIgnoreCaseTest : public ::testing::TestWithParam<CaseCompare> {};

TEST_P(EqualsIgnoreCaseTest, Compares) {
  const auto& c = GetParam();
  EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
  EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    All, EqualsIgnoreCaseTest,
    ::testing::Values(CaseCompare{"Same", "close", "close", true}, CaseCompare{"Mixed", "Content-Type", "cONTENT-tYPE", true},
                      CaseCompare{"Empty", "", "", true}, CaseCompare{"Longer", "close", "closed", false},
                      CaseCompare{"OtherLetter", "close", "clese", false},
                      // Only A-Z fold: "@" (0x40) and "`" (0x60) sit 0x20 apart but are not letters.
                      CaseCompare{"AtAndBacktick", "@", "`", false}, CaseCompare{"BracketAndBrace", "[", "{", false},
                      CaseCompare{"NonAsciiNotFolded", "\xc3\x84", "\xc3\xa4", false},
                      CaseCompare{"NulInside", std::string_view("a\0b", 3), std::string_view("A\0B", 3), true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StartsWithIgnoreCase, Prefixes) {
  EXPECT_TRUE(startsWithIgnoreCase("<!doctype html>", "<!DOCTYPE"));
  EXPECT_TRUE(startsWithIgnoreCase("abc", ""));
  EXPECT_FALSE(startsWithIgnoreCase("<!DOC", "<!DOCTYPE"));
  EXPECT_FALSE(startsWithIgnoreCase(" <!DOCTYPE", "<!DOCTYPE"));
}

struct TrimCase {
  std::string_view name, in, blanks, want;
};

class TrimBlanksTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimBlanksTest, Trims) {
  const auto& c = GetParam();
  EXPECT_EQ(trimBlanks(c.in, c.blanks), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, TrimBlanksTest,
    ::testing::Values(TrimCase{"OwsBothEnds", " \t0-1\t ", kOws, "0-1"}, TrimCase{"OwsKeepsInside", " a b ", kOws, "a b"},
                      TrimCase{"OwsKeepsLineEnds", "\r\n0-1\r\n", kOws, "\r\n0-1\r\n"},
                      TrimCase{"OwsKeepsFormFeed", "\f0\f", kOws, "\f0\f"}, TrimCase{"OwsAllBlank", " \t ", kOws, ""},
                      TrimCase{"LineBlanksTakeCrLf", "\t form-data\r\n", kLineBlanks, "form-data"},
                      TrimCase{"LineBlanksKeepFormFeed", "\fx", kLineBlanks, "\fx"},
                      TrimCase{"HtmlTakesFormFeed", "\f\n x \r", kHtmlSpace, "x"},
                      TrimCase{"HtmlKeepsVerticalTab", "\vx", kHtmlSpace, "\vx"},
                      TrimCase{"NonBreakingSpaceIsNoBlank", "\xc2\xa0x", kHtmlSpace, "\xc2\xa0x"},
                      TrimCase{"Empty", "", kOws, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TrimBlanks, OneSideOnly) {
  EXPECT_EQ(trimLeadingBlanks("  a  ", kOws), "a  ");
  EXPECT_EQ(trimTrailingBlanks("  a  ", kOws), "  a");
}

TEST(HexDigitValue, EveryByte) {
  const std::string_view digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto at = digits.find(asciiLower(c));
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(hexDigitValue(c), want) << "byte " << b;
    EXPECT_EQ(isHexDigit(c), want >= 0) << "byte " << b;
  }
}

struct TokenCase {
  std::string_view name;
  char c;
  bool http, mime;
};

class TokenCharTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenCharTest, BelongsToSet) {
  const auto& c = GetParam();
  EXPECT_EQ(isTokenChar(c.c, TokenSet::Http), c.http);
  EXPECT_EQ(isTokenChar(c.c, TokenSet::Mime), c.mime);
}

INSTANTIATE_TEST_SUITE_P(
    All, TokenCharTest,
    ::testing::Values(TokenCase{"Letter", 'a', true, true}, TokenCase{"Digit", '7', true, true},
                      TokenCase{"Symbols", '~', true, true}, TokenCase{"Bang", '!', true, true},
                      TokenCase{"Apostrophe", '\'', true, true}, TokenCase{"Pipe", '|', true, true},
                      // The one difference: MIME does not count braces as separators.
                      TokenCase{"OpenBrace", '{', false, true}, TokenCase{"CloseBrace", '}', false, true},
                      TokenCase{"Slash", '/', false, false}, TokenCase{"Equals", '=', false, false},
                      TokenCase{"Quote", '"', false, false}, TokenCase{"Colon", ':', false, false},
                      TokenCase{"Space", ' ', false, false}, TokenCase{"Tab", '\t', false, false},
                      TokenCase{"Nul", '\0', false, false}, TokenCase{"Del", '\x7f', false, false},
                      TokenCase{"HighByte", '\x80', false, false}, TokenCase{"LastByte", '\xff', false, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IsToken, WholeText) {
  EXPECT_TRUE(isToken("Content-Type", TokenSet::Http));
  EXPECT_FALSE(isToken("", TokenSet::Http));
  EXPECT_FALSE(isToken("a b", TokenSet::Mime));
  EXPECT_FALSE(isToken("{x}", TokenSet::Http));
  EXPECT_TRUE(isToken("{x}", TokenSet::Mime));
}

}  // namespace
}  // namespace mossgate::base
