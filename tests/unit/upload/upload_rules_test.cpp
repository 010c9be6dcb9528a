#include "support/case_printer.h"
#include "upload/upload_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace mossgate::upload {
namespace {

using ::mossgate::testing::PrintTo;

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

struct ShownNameCase {
  std::string name, sent, want;
};
class ShownFileNameTest : public ::testing::TestWithParam<ShownNameCase> {};

TEST_P(ShownFileNameTest, CutsOnlyWhatNoFileSystemTakes) {
  EXPECT_EQ(shownFileName(GetParam().sent), GetParam().want);
}

std::string repeatedText(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    All, ShownFileNameTest,
    ::testing::Values(
        ShownNameCase{"Short", "a.txt", "a.txt"}, ShownNameCase{"Empty", "", ""},
        ShownNameCase{"AtTheLimit", std::string(255, 'a'), std::string(255, 'a')},
        ShownNameCase{"OneOver", std::string(256, 'a'), std::string(64, 'a') + "…"},
        ShownNameCase{"FiveMiB", std::string(5u << 20, 'a'), std::string(64, 'a') + "…"},
        // 64 falls inside the 22nd three-byte character: cut before it.
        ShownNameCase{"ThreeByteCharacters", repeatedText("文", 100), repeatedText("文", 21) + "…"},
        ShownNameCase{"CutOnABoundary", "a" + repeatedText("文", 100), "a" + repeatedText("文", 21) + "…"},
        ShownNameCase{"FourByteCharacters", repeatedText("\xF0\x9F\x98\x80", 100),
                      repeatedText("\xF0\x9F\x98\x80", 16) + "…"},
        ShownNameCase{"FourByteSplitAtItsLastByte", "x" + repeatedText("\xF0\x9F\x98\x80", 100),
                      "x" + repeatedText("\xF0\x9F\x98\x80", 15) + "…"},
        ShownNameCase{"NotUtf8CutWhereItIs", std::string(300, '\x80'), std::string(64, '\x80') + "…"},
        ShownNameCase{"NulKept", std::string(300, '\0'), std::string(64, '\0') + "…"}),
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

struct CrossSiteCase {
  std::string name;
  std::optional<std::string_view> secFetchSite, origin;
  std::string_view host;
  bool crossSite;
};
class CrossSiteTest : public ::testing::TestWithParam<CrossSiteCase> {};

TEST_P(CrossSiteTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(isCrossSiteUpload(c.secFetchSite, c.origin, c.host), c.crossSite);
}

constexpr std::optional<std::string_view> kAbsent;

INSTANTIATE_TEST_SUITE_P(
    All, CrossSiteTest,
    ::testing::Values(
        CrossSiteCase{"SameOrigin", "same-origin", "http://evil.example", "h:8000", false},
        CrossSiteCase{"UserTyped", "none", kAbsent, "h:8000", false},
        CrossSiteCase{"SameSite", "same-site", "http://h:8000", "h:8000", true},
        CrossSiteCase{"CrossSite", "cross-site", "http://h:8000", "h:8000", true},
        CrossSiteCase{"UnknownValue", "Same-Origin", kAbsent, "h:8000", true},
        CrossSiteCase{"EmptyValue", "", kAbsent, "h:8000", true},
        CrossSiteCase{"ReverseProxyRewroteHost", "same-origin", "https://files.example", "127.0.0.1:8000", false},
        CrossSiteCase{"OriginMatchesHost", kAbsent, "http://h:8000", "h:8000", false},
        CrossSiteCase{"OriginHostCaseIgnored", kAbsent, "http://H.Example:8000", "h.example:8000", false},
        CrossSiteCase{"OriginIPv6", kAbsent, "http://[::1]:8000", "[::1]:8000", false},
        CrossSiteCase{"OriginOtherPort", kAbsent, "http://h:9000", "h:8000", true},
        CrossSiteCase{"OriginOtherScheme", kAbsent, "https://h:8000", "h:8000", true},
        CrossSiteCase{"OriginSchemeCaseIgnored", kAbsent, "HTTP://h:8000", "h:8000", false},
        CrossSiteCase{"OriginSchemeOnlyEndsLikeHttp", kAbsent, "xhttp://h:8000", "h:8000", true},
        CrossSiteCase{"OriginWithoutScheme", kAbsent, "://h:8000", "h:8000", true},
        CrossSiteCase{"OriginOtherHost", kAbsent, "http://evil.example", "h:8000", true},
        CrossSiteCase{"OriginMissingPort", kAbsent, "http://h", "h:8000", true},
        CrossSiteCase{"OriginNull", kAbsent, "null", "h:8000", true},
        CrossSiteCase{"OriginEmpty", kAbsent, "", "h:8000", true},
        CrossSiteCase{"OriginWithoutHostHeader", kAbsent, "http://h:8000", "", true},
        CrossSiteCase{"OriginLongerThanHost", kAbsent, "http://h:8000.evil", "h:8000", true},
        CrossSiteCase{"NeitherHeader", kAbsent, kAbsent, "h:8000", false},
        CrossSiteCase{"NeitherHeaderNoHost", kAbsent, kAbsent, "", false}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::upload
