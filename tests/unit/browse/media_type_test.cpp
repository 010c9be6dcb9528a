#include "browse/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::browse {
namespace {

struct MediaTypeCase {
  std::string name, text;
  bool valid;
  std::string essence;
  std::vector<std::pair<std::string, std::string>> parameters;
};
class MediaTypeTest : public ::testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, Parses) {
  const auto& c = GetParam();
  const auto got = parseMediaType(c.text);
  ASSERT_EQ(got.has_value(), c.valid);
  if (!got) return;
  EXPECT_EQ(got->essence, c.essence);
  EXPECT_EQ(got->parameters, c.parameters);
}

INSTANTIATE_TEST_SUITE_P(
    All, MediaTypeTest,
    ::testing::Values(
        MediaTypeCase{"Plain", "text/plain", true, "text/plain", {}},
        MediaTypeCase{"LowerCased", "Text/HTML", true, "text/html", {}},
        MediaTypeCase{"Parameter", "text/html; charset=utf-8", true, "text/html", {{"charset", "utf-8"}}},
        MediaTypeCase{"QuotedParameter", "a/b; Name=\"x \\\"y\\\"\"", true, "a/b", {{"name", "x \"y\""}}},
        MediaTypeCase{"TrailingSemicolon", "a/b;", true, "a/b", {}},
        MediaTypeCase{"PlusInSubtype", "image/svg+xml", true, "image/svg+xml", {}},
        MediaTypeCase{"NoSubtype", "text", false, "", {}},
        MediaTypeCase{"EmptySubtype", "text/", false, "", {}},
        MediaTypeCase{"ExtraSlash", "bad/type/extra", false, "", {}},
        MediaTypeCase{"BlankInType", "bad type", false, "", {}},
        MediaTypeCase{"ParameterWithoutValue", "a/b; c", false, "", {}},
        MediaTypeCase{"EmptyValue", "a/b; c=", false, "", {}},
        MediaTypeCase{"UnclosedQuote", "a/b; c=\"x", false, "", {}},
        MediaTypeCase{"ParameterTwice", "a/b; c=1; C=2", false, "", {}},
        MediaTypeCase{"NoSemicolon", "a/b c=1", false, "", {}},
        MediaTypeCase{"LineBreak", "a/b\r\nX: y", false, "", {}},
        MediaTypeCase{"Empty", "", false, "", {}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::browse
