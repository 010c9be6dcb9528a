#include "base/url_escape.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct EscapeCase {
  std::string name, in, want;
};

class EscapeUrlPathTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeUrlPathTest, Encodes) { EXPECT_EQ(escapeUrlPath(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeUrlPathTest,
    ::testing::Values(EscapeCase{"Plain", "/a/b.txt", "/a/b.txt"},
                      EscapeCase{"Unreserved", "/AZaz09-._~", "/AZaz09-._~"},
                      EscapeCase{"SubDelimsColonAt", "/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
                      EscapeCase{"Space", "/a b", "/a%20b"},
                      EscapeCase{"QuestionHashPercent", "/?#%", "/%3F%23%25"},
                      EscapeCase{"LineBreaks", "/a\r\nb", "/a%0D%0Ab"},
                      EscapeCase{"Nul", std::string("/a\0b", 4), "/a%00b"},
                      EscapeCase{"HighBytesUpperHex", "/\xc3\xbc\xff\x80", "/%C3%BC%FF%80"},
                      EscapeCase{"QuotesAngles", "/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
                      EscapeCase{"Del", "/\x7f", "/%7F"},
                      EscapeCase{"Empty", "", ""}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

// Every byte is either kept or encoded, and the result never holds a byte
// that could end a header line or leave the path.
TEST(EscapeUrlPath, EveryByteIsSafe) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string out = escapeUrlPath(all);
  for (const char c : out) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u > 0x20 && u < 0x7f) << static_cast<int>(u);
    EXPECT_NE(c, '?');
    EXPECT_NE(c, '#');
  }
  // 80 bytes stay as they are (letters, digits, "-._~", sub-delimiters, ":@/"),
  // the other 176 become three bytes each.
  EXPECT_EQ(out.size(), 80u + 176u * 3u);
}

TEST(EscapeQueryControls, EncodesOnlyUnsafeBytes) {
  EXPECT_EQ(escapeQueryControls("a=1&b=%20"), "a=1&b=%20");
  EXPECT_EQ(escapeQueryControls("a=\r\n"), "a=%0D%0A");
  EXPECT_EQ(escapeQueryControls(std::string("a\0b c", 5)), "a%00b%20c");
  EXPECT_EQ(escapeQueryControls("\xff\x7f"), "%FF%7F");
  EXPECT_EQ(escapeQueryControls("?#/"), "?#/");
}

}  // namespace
}  // namespace mossgate::base
