#include "upload/upload_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace mossgate::upload {
namespace {

struct NameCase {
  std::string name, sent;
  std::optional<std::string> want;
};
class UploadFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(UploadFileNameTest, KeepsTheLastElement) {
  EXPECT_EQ(uploadFileName(GetParam().sent), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, UploadFileNameTest,
                         ::testing::Values(NameCase{"Plain", "a.txt", "a.txt"},
                                           NameCase{"DirectoryPart", "docs/report.pdf", "report.pdf"},
                                           NameCase{"TrailingSlashes", "docs/sub//", "sub"},
                                           NameCase{"OnlySlashes", "///", "/"},
                                           NameCase{"BackslashIsNoSeparator", "C:\\dir\\a.txt", "C:\\dir\\a.txt"},
                                           NameCase{"Empty", "", std::nullopt},
                                           NameCase{"Dot", ".", std::nullopt},
                                           NameCase{"DotDot", "..", std::nullopt},
                                           NameCase{"DotDotAfterDirectory", "a/..", std::nullopt},
                                           NameCase{"ThreeDots", "...", "..."},
                                           NameCase{"HiddenName", "x/.profile", ".profile"},
                                           NameCase{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
                         [](const auto& p) { return p.param.name; });

struct LengthCase {
  std::string name, part;
  std::optional<std::int64_t> declared;
  std::int64_t want;
};
class ExpectedTotalTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ExpectedTotalTest, Computes) {
  EXPECT_EQ(expectedTotal(GetParam().part, GetParam().declared), GetParam().want);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    All, ExpectedTotalTest,
    ::testing::Values(LengthCase{"PartLength", "1234", 5000000, 1234}, LengthCase{"PlusSign", "+12", {}, 12},
                      LengthCase{"Negative", "-5", 5000000, -5}, LengthCase{"NotANumber", "abc", 5000000, 0},
                      LengthCase{"SignOnly", "-", 5000000, 0}, LengthCase{"Blank", "1 2", {}, 0},
                      LengthCase{"Hex", "0x10", {}, 0}, LengthCase{"LargestValue", "9223372036854775807", {}, kMax},
                      LengthCase{"Overflow", "9223372036854775808", {}, kMax},
                      LengthCase{"FarOverflow", "99999999999999999999999", {}, kMax},
                      LengthCase{"SmallestValue", "-9223372036854775808", {}, kMin},
                      LengthCase{"Underflow", "-9223372036854775809", {}, kMin},
                      LengthCase{"DeclaredBody", "", 1048576, 946176}, LengthCase{"JustOver", "", 102401, 1},
                      LengthCase{"AtAllowance", "", 102400, 0}, LengthCase{"NoDeclaredLength", "", {}, 0}),
    [](const auto& p) { return p.param.name; });

struct LocationCase {
  std::string name, path, want;
};
class RedirectLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(RedirectLocationTest, Builds) { EXPECT_EQ(redirectLocation(GetParam().path), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, RedirectLocationTest,
    ::testing::Values(LocationCase{"Root", "/", "/"}, LocationCase{"Empty", "", "/"},
                      LocationCase{"TrailingSlashKept", "/docs/", "/docs/"}, LocationCase{"NoTrailingSlash", "/docs", "/docs"},
                      LocationCase{"Cleaned", "/a/./b//c/../", "/a/b/"},
                      LocationCase{"NonAsciiLowerHex", "/文档/", "/%e6%96%87%e6%a1%a3/"},
                      LocationCase{"UrlDelimitersEscaped", "/50% a#b ?c\"/", "/50%25%20a%23b%20%3fc%22/"},
                      LocationCase{"OtherBytesStand", "/a!$&'()*+,;=:@~_.-/", "/a!$&'()*+,;=:@~_.-/"},
                      LocationCase{"ControlBytesEscaped", std::string("/a\r\nb\0\x7f/", 8), "/a%0d%0ab%00%7f/"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::upload
