#include "pages/page_encoding.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace mossgate::pages {
namespace {

using ::mossgate::testing::PrintTo;

struct AcceptCase {
  std::string name;
  std::string header;
  bool gzip;
};

class AcceptsGzipTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptsGzipTest, ReadsTheList) { EXPECT_EQ(acceptsGzip(GetParam().header), GetParam().gzip); }

INSTANTIATE_TEST_SUITE_P(
    All, AcceptsGzipTest,
    ::testing::Values(AcceptCase{"Browser", "gzip, deflate, br", true},
                      AcceptCase{"Alone", "gzip", true},
                      AcceptCase{"CaseIgnored", "GZip", true},
                      AcceptCase{"OldName", "x-gzip", true},
                      AcceptCase{"Spaces", "  deflate ,  gzip  ", true},
                      AcceptCase{"SmallestWeight", "br;q=1, gzip;q=0.001", true},
                      AcceptCase{"WeightWithSpaces", "gzip ; q = 0.5", true},
                      AcceptCase{"UpperCaseQ", "gzip;Q=1.0", true},
                      AcceptCase{"Star", "*", true},
                      AcceptCase{"StarWithWeight", "identity, *;q=0.3", true},
                      AcceptCase{"OtherParametersIgnored", "gzip;level=9", true},
                      AcceptCase{"Empty", "", false},
                      AcceptCase{"Identity", "identity", false},
                      AcceptCase{"OtherCodings", "deflate, br, zstd", false},
                      AcceptCase{"WeightZero", "gzip;q=0", false},
                      AcceptCase{"WeightZeroWithDigits", "gzip;q=0.000", false},
                      AcceptCase{"StarZero", "*;q=0", false},
                      AcceptCase{"NamedZeroBeatsStar", "gzip;q=0, *", false},
                      AcceptCase{"MalformedWeight", "gzip;q=abc", false},
                      AcceptCase{"WeightAboveOne", "gzip;q=1.5", false},
                      AcceptCase{"TooManyDigits", "gzip;q=0.0001", false},
                      AcceptCase{"PrefixOnly", "gzipx", false},
                      AcceptCase{"LaterMentionCounts", "gzip;q=0, gzip;q=0.5", true}),
    [](const auto& p) { return p.param.name; });

std::string gunzip(const std::string& in) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);
  inflateEnd(&s);
  return out;
}

// Pieces of every size, empty ones included, make one stream that decodes to
// their bytes in order.
TEST(GzipPageTest, PiecesDecodeToThePage) {
  std::string page;
  GzipPage gz;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    page += piece;
    gz.add(piece);
  }
  const std::string compressed = gz.finish();
  EXPECT_EQ(gunzip(compressed), page);
  EXPECT_LT(compressed.size(), page.size() / 10);
  EXPECT_EQ(gunzip(gzipPage("")), "");
  EXPECT_EQ(gunzip(gzipPage("x")), "x");
}

}  // namespace
}  // namespace mossgate::pages
