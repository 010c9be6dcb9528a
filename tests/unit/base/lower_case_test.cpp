#include "base/lower_case.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::base {
namespace {

using ::mossgate::testing::PrintTo;

struct LowerCaseCase {
  std::string name, in, wantReplaced, wantKept;
};

class LowerCaseTest : public ::testing::TestWithParam<LowerCaseCase> {};

TEST_P(LowerCaseTest, EachRuleForInvalidBytes) {
  EXPECT_EQ(lowerCase(GetParam().in, InvalidUtf8::Replaced), GetParam().wantReplaced);
  EXPECT_EQ(lowerCase(GetParam().in, InvalidUtf8::Kept), GetParam().wantKept);
}

INSTANTIATE_TEST_SUITE_P(
    All, LowerCaseTest,
    ::testing::Values(LowerCaseCase{"Empty", "", "", ""},
                      LowerCaseCase{"Ascii", "ReadMe.TXT_09", "readme.txt_09", "readme.txt_09"},
                      LowerCaseCase{"Latin", "ÄÖÜß", "äöüß", "äöüß"},
                      LowerCaseCase{"GreekSigmaSimpleMapping", "ΣΑΣ", "σασ", "σασ"},
                      LowerCaseCase{"DottedCapitalI", "İ", "i", "i"},
                      LowerCaseCase{"ChineseUnchanged", "文档", "文档", "文档"},
                      LowerCaseCase{"StrayByte", "a\xff" "B", "a\xEF\xBF\xBD" "b", "a\xff" "b"},
                      LowerCaseCase{"CutSequence", "\xE6\x96" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "a", "\xE6\x96" "a"},
                      LowerCaseCase{"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                                    "\xED\xA0\x80"}),
    [](const auto& p) { return p.param.name; });

TEST(NextLowered, MovesPastOneCharacter) {
  const std::string text = "AÄ\xff";
  std::size_t i = 0;
  EXPECT_EQ(nextLowered(text, i), 'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(nextLowered(text, i), 0xE4);
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(nextLowered(text, i), kNotUtf8);
  EXPECT_EQ(i, 4u);
}

}  // namespace
}  // namespace mossgate::base
