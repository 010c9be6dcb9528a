/*
 * Checks that the quoted-printable decoder gives the same output however its input is cut and
 * however small its output buffer is. Each case is decoded by a small streaming loop that feeds
 * the input in two pieces and keeps what the decoder has not yet consumed.
 */
#include "support/case_printer.h"
#include "upload/quoted_printable.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::upload {
namespace {

using ::mossgate::testing::PrintTo;

// Decodes in as a stream cut at the given offsets, offering the undecided
// rest again with the next piece, through an output of outSize bytes.
std::string decodePieces(std::string_view in, std::size_t cut, std::size_t outSize, bool& invalid) {
  std::string pending, out;
  std::string buf(outSize, '\0');
  invalid = false;
  std::size_t fed = 0;
  while (true) {
    // The first piece has cut bytes and the second the rest. With cut at 0 or at the full length
    // everything comes at once, already marked final.
    const std::size_t take = fed < cut ? cut - fed : in.size() - fed;
    pending.append(in.substr(fed, take));
    fed += take;
    const bool final = fed == in.size();
    while (true) {
      const QuotedPrintableStep step = decodeQuotedPrintable(pending, final, buf);
      out.append(buf.data(), step.produced);
      pending.erase(0, step.consumed);
      // A step without output ends the piece, so the decoder must pass over a soft break and reach
      // the next byte within one step.
      if (step.produced == 0) {
        invalid = step.invalid;
        break;
      }
    }
    if (final || invalid) return out;
  }
}

struct QpCase {
  std::string name, in, want;
  bool invalid;
};
class QuotedPrintableTest : public ::testing::TestWithParam<QpCase> {};

// An input of 4 bytes has 5 cuts, so it runs 15 times. Bytes before an invalid escape are still
// wanted: "ab=4G" gives "ab".
TEST_P(QuotedPrintableTest, DecodesAlikeAtEveryCut) {
  const auto& c = GetParam();
  for (std::size_t outSize : {1u, 3u, 64u}) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      bool invalid = false;
      EXPECT_EQ(decodePieces(c.in, cut, outSize, invalid), c.want) << "cut " << cut << " out " << outSize;
      EXPECT_EQ(invalid, c.invalid) << "cut " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, QuotedPrintableTest,
    ::testing::Values(QpCase{"Plain", "hello world\r\n", "hello world\r\n", false},
                      QpCase{"Escapes", "=41=62=E6=96=87", "Ab\xE6\x96\x87", false},
                      QpCase{"LowerCaseHex", "=e6=3d", "\xE6=", false},
                      QpCase{"SoftBreaks", "long=\r\nline=\nend", "longlineend", false},
                      QpCase{"SoftBreakWithBlanks", "a= \t\r\nb", "ab", false},
                      QpCase{"TrailingBlanksDropped", "a  \r\nb\t\nc ", "a\r\nb\nc", false},
                      QpCase{"InnerBlanksKept", "a  b", "a  b", false},
                      QpCase{"EqualsAtEnd", "abc=", "abc", false},
                      QpCase{"BadHex", "ab=4G", "ab", true},
                      QpCase{"HalfEscapeAtEnd", "ab=4", "ab", true},
                      QpCase{"BlanksThenJunk", "ab= x", "ab", true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::upload
