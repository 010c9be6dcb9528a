/*
 * Tests how a multipart body is split into parts, and how the boundary is taken from a
 * Content-Type. The body cases go through describe, which hands a string out in chunks of a chosen
 * size, runs a MultipartReader over it and renders the outcome as one text to compare. Varying the
 * chunk size moves the places where the input is cut, such as the middle of a delimiter. Other
 * tests drive the reader or the MultipartParser directly, for what that text can't show: bytes
 * consumed, failures that stay, and how early a header is refused.
 */
#include "upload/multipart_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/case_printer.h"
#include "test_body.h"

namespace mossgate::upload {
namespace {

using ::mossgate::testing::PrintTo;

using test::MemoryBody;
using test::runAwaitable;

// Reads every part of body to its end and describes what came out:
// "{Name=value,...}content|" per part, then "END" or "ERR:<message>" (a part
// whose content fails shows "!<message>" and ends the description there).
// A readSize of 0 reads the content in place (readPartInPlace).
asio::awaitable<std::string> describeParts(http::BodyReader& body, std::string boundary, std::size_t readSize) {
  // boundary is passed by value and lives in the coroutine frame, but body is a reference that the
  // caller must keep alive until the coroutine ends.
  MultipartReader reader(body, boundary);
  std::string out;
  std::vector<char> buf(readSize);
  while (true) {
    const error_code ec = co_await reader.nextPart();
    // Here eof means that the closing boundary was reached; in the loops below the same code means
    // the end of one part.
    if (ec == asio::error::eof) co_return out + "END";
    if (ec) co_return out + "ERR:" + ec.message();
    out += '{';
    bool first = true;
    for (const auto& [k, v] : reader.header().fields()) {
      if (!first) out += ',';
      first = false;
      out += k + "=" + v;
    }
    out += '}';
    // Only one of the two read loops runs, as readSize never changes; both are left by break or
    // co_return.
    while (readSize == 0) {
      const MultipartReader::InPlace r = co_await reader.readPartInPlace();
      // Each in-place read must give either bytes or a code, with eof counted as a code. The two
      // flags are equal in just those cases: failed and empty, or not failed and not empty.
      if (r.ec.failed() == r.bytes.empty()) {
        out += r.bytes;
      } else {
        co_return out + "!bytes and failure mixed";
      }
      if (r.ec == asio::error::eof) break;
      if (r.ec) co_return out + "!" + r.ec.message();
    }
    while (readSize > 0) {
      const http::ReadResult r = co_await reader.part().read(buf);
      // Added before the code is looked at, so bytes that arrive together with an end or a failure
      // are not lost from the description.
      out.append(buf.data(), r.n);
      if (r.ec == asio::error::eof) break;
      if (r.ec) co_return out + "!" + r.ec.message();
    }
    out += '|';
  }
}

// Builds a fresh source for each call, so no run sees what an earlier one consumed. The source
// outlives the coroutine because runAwaitable hands back the finished result.
std::string describe(const std::string& body, std::size_t chunk, std::size_t readSize, const std::string& boundary = "xyz") {
  MemoryBody source(body, chunk);
  return runAwaitable(describeParts(source, boundary, readSize));
}

// Expected texts take the message from the error category, so rewording a message doesn't break
// the cases.
std::string msg(MultipartError e) { return make_error_code(e).message(); }

struct BodyCase {
  std::string name;
  std::string body;
  std::string want;
};

class MultipartBodyTest : public ::testing::TestWithParam<BodyCase> {};

// The same body, handed out in chunks of every size from one byte to all of
// it and read back through buffers of several sizes or in place, always
// splits the same way.
TEST_P(MultipartBodyTest, SplitsAlikeAtEveryChunkSize) {
  const auto& c = GetParam();
  // 0 reads in place, 1 and 2 cut between a carriage return and its line feed, and 32768 is larger
  // than the bodies listed below.
  for (std::size_t readSize : {0u, 1u, 2u, 7u, 32768u}) {
    // Going one past the size gives the empty body its single run, with a chunk of 1, and the
    // other bodies one run with a chunk larger than they are.
    for (std::size_t chunk = 1; chunk <= c.body.size() + 1; ++chunk) {
      ASSERT_EQ(describe(c.body, chunk, readSize), c.want) << "chunk " << chunk << " read " << readSize;
    }
  }
}

// The line end before a delimiter belongs to the delimiter, so "x\r\n--xyz" holds just "x".
// "--xyzX" at the start of a line is content, but "--xyz\rX" is a malformed boundary line. If the
// body ends after "\r\n--xy", those held-back bytes are still given out before truncatedPart. A
// first boundary line ending in a bare line feed sets that style for the body, so "abc\r\n\n--xyz"
// keeps its "\r\n". Quoted-printable is decoded, with soft line breaks and blanks at line ends
// removed; base64 passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    All, MultipartBodyTest,
    ::testing::Values(
        BodyCase{"TwoParts",
                 "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n"
                 "--xyz\r\nContent-Type: text/plain\r\n\r\nwor\r\nld\r\n--xyz--\r\n",
                 "{Content-Disposition=form-data; name=\"a\"}hello|{Content-Type=text/plain}wor\r\nld|END"},
        BodyCase{"PreambleAndEpilogueSkipped",
                 "preamble line\r\n--xyzz not me\r\n--xyz-\r\n--xyz\r\nA: 1\r\n\r\nx\r\n--xyz--\r\nepilogue --xyz\r\n",
                 "{A=1}x|END"},
        BodyCase{"OnlyClosingBoundary", "--xyz--\r\n", "END"},
        BodyCase{"ClosingBoundaryWithoutLineEnd", "--xyz\r\n\r\nabc\r\n--xyz--", "{}abc|END"},
        BodyCase{"EmptyBody", "", "ERR:" + msg(MultipartError::missingClosingBoundary)},
        BodyCase{"PreambleOnly", "just text\r\nmore", "ERR:" + msg(MultipartError::missingClosingBoundary)},
        BodyCase{"EndsBetweenParts", "--xyz\r\n\r\nabc\r\n--xyz\r\n\r\ndef\r\n--xyz",
                 "{}abc|{}def|ERR:" + msg(MultipartError::missingClosingBoundary)},
        BodyCase{"EndsInsidePart", "--xyz\r\nA: b\r\n\r\npartial da",
                 "{A=b}partial da!" + msg(MultipartError::truncatedPart)},
        BodyCase{"EndsInsideAlmostBoundary", "--xyz\r\n\r\ndata\r\n--xy",
                 "{}data\r\n--xy!" + msg(MultipartError::truncatedPart)},
        BodyCase{"EndsInsideHeader", "--xyz\r\nContent-Type: te",
                 "ERR:" + msg(MultipartError::truncatedHeader)},
        BodyCase{"TransportPaddingAfterBoundaries", "--xyz \t\r\n\r\nabc\r\n--xyz  \r\n\r\ndef\r\n--xyz-- \t\r\n",
                 "{}abc|{}def|END"},
        BodyCase{"LinesEndingInLineFeedAlone", "--xyz\nA: 1\n\nabc\r\n\n--xyz\n\ndef\n--xyz--\n",
                 "{A=1}abc\r\n|{}def|END"},
        BodyCase{"NearBoundariesAreContent",
                 "--xyz\r\n\r\n\r\n--xyzX\r\n--xy\r\n-\r\n--xyz-x --xyz\r\r\n\r\n--xyz--",
                 "{}\r\n--xyzX\r\n--xy\r\n-\r\n--xyz-x --xyz\r\r\n|END"},
        BodyCase{"EmptyContentAndEmptyHeader", "--xyz\r\n\r\n\r\n--xyz\r\n\r\n\r\n\r\n--xyz--\r\n", "{}|{}\r\n|END"},
        BodyCase{"FoldedHeaderAndBlanksTrimmed",
                 "--xyz\r\nContent-Disposition:  form-data;\r\n\tname=\"f\"  \r\nX-Y:z\r\n\r\nv\r\n--xyz--\r\n",
                 "{Content-Disposition=form-data; name=\"f\",X-Y=z}v|END"},
        BodyCase{"HeaderWithoutColon", "--xyz\r\nno colon here\r\n\r\nv\r\n--xyz--\r\n",
                 "ERR:" + msg(MultipartError::malformedHeader)},
        BodyCase{"HeaderNameWithBlank", "--xyz\r\nBad Name: v\r\n\r\nv\r\n--xyz--\r\n",
                 "ERR:" + msg(MultipartError::malformedHeader)},
        BodyCase{"ContinuationFirst", "--xyz\r\n  folded: v\r\n\r\nv\r\n--xyz--\r\n",
                 "ERR:" + msg(MultipartError::malformedHeader)},
        BodyCase{"GarbageAfterBoundary", "--xyz\r\n\r\nabc\r\n--xyz\rX\r\n\r\n--xyz--\r\n",
                 "{}abc|ERR:" + msg(MultipartError::malformedBoundaryLine)},
        BodyCase{"QuotedPrintableDecoded",
                 "--xyz\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n=41=4a=3D soft=\r\nbreak  \r\nend=\r\n--xyz--\r\n",
                 "{Content-Transfer-Encoding=Quoted-Printable}AJ= softbreak\r\nend|END"},
        BodyCase{"QuotedPrintableBadEscape",
                 "--xyz\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nok=ZZ\r\n--xyz--\r\n",
                 "{Content-Transfer-Encoding=quoted-printable}ok!" + msg(MultipartError::badQuotedPrintable)},
        BodyCase{"OtherEncodingsLeftAlone",
                 "--xyz\r\nContent-Transfer-Encoding: base64\r\n\r\n=41\r\n--xyz--\r\n",
                 "{Content-Transfer-Encoding=base64}=41|END"}),
    [](const auto& p) { return p.param.name; });

TEST(MultipartReaderTest, UnreadPartIsSkippedByNextPart) {
  // The first part is longer than the 65536 chunk, so skipping it takes several reads there, while
  // the largest chunk holds the whole body at once.
  const std::string body = "--xyz\r\nA: 1\r\n\r\n" + std::string(200000, 'a') + "\r\n--xyz\r\nA: 2\r\n\r\nb\r\n--xyz--\r\n";
  for (std::size_t chunk : {1u, 999u, 65536u, 1000000u}) {
    MemoryBody source(body, chunk);
    // The coroutine uses the lambda's captures, and the lambda is a temporary that dies with this
    // statement; this holds because runAwaitable finishes the coroutine before it returns.
    auto names = runAwaitable([&]() -> asio::awaitable<std::string> {
      MultipartReader reader(source, "xyz");
      // Looks up "a" where the body says "A", so header names must match without case.
      std::string seen;
      while (!co_await reader.nextPart()) seen += std::string(reader.header().get("a")) + ";";
      co_return seen;
    }());
    EXPECT_EQ(names, "1;2;") << chunk;
  }
}

TEST(MultipartReaderTest, ClosingBoundaryStopsReadingTheBody) {
  MemoryBody source("--xyz--\r\n" + std::string(1 << 20, 'e'), 100);
  const error_code ec = runAwaitable([&]() -> asio::awaitable<error_code> {
    MultipartReader reader(source, "xyz");
    co_return co_await reader.nextPart();
  }());
  EXPECT_EQ(ec, asio::error::eof);
  // The closing line takes 9 bytes and fits in the first chunk of 100. A larger figure would mean
  // that the megabyte after it was being read.
  EXPECT_EQ(source.consumed(), 100u);
}

TEST(MultipartReaderTest, BodyFailurePassesThroughAndSticks) {
  // The 12 bytes come out as three chunks of 4, and then the source fails with timed_out in the
  // middle of the part.
  MemoryBody source("--xyz\r\n\r\nabc", 4, asio::error::timed_out);
  auto [partEc, nextEc] = runAwaitable([&]() -> asio::awaitable<std::pair<error_code, error_code>> {
    MultipartReader reader(source, "xyz");
    EXPECT_FALSE(co_await reader.nextPart());
    std::vector<char> buf(64);
    http::ReadResult r;
    do r = co_await reader.part().read(buf);
    while (!r.ec);
    // After a failed body the next call must repeat the same code, not report a missing boundary
    // or go on reading.
    co_return std::pair{r.ec, co_await reader.nextPart()};
  }());
  EXPECT_EQ(partEc, asio::error::timed_out);
  EXPECT_EQ(nextEc, asio::error::timed_out);
}

TEST(MultipartReaderTest, HeaderBlockLimits) {
  std::string manyLines = "--xyz\r\n";
  // Fills the block to exactly the permitted number of lines; atLimit must pass, and overLines
  // with one line more must not.
  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) manyLines += "A: b\r\n";
  const std::string atLimit = manyLines + "\r\nv\r\n--xyz--\r\n";
  const std::string overLines = manyLines + "A: b\r\n\r\nv\r\n--xyz--\r\n";
  // The value alone takes up kMaxHeaderBytes, so "A: " in front pushes a single line past the byte
  // limit.
  const std::string longLine = "--xyz\r\nA: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\nv\r\n--xyz--\r\n";
  for (std::size_t chunk : {7u, 65536u}) {
    const std::string got = describe(atLimit, chunk, 32768);
    // The header text is long, so only the last 6 characters are compared: the end of the fields,
    // the content and a clean end.
    EXPECT_EQ(got.substr(got.size() - 6), "}v|END") << chunk;
    EXPECT_EQ(describe(overLines, chunk, 32768), "ERR:" + msg(MultipartError::headerTooLarge)) << chunk;
  }
  for (std::size_t chunk : {4093u, 65536u})
    EXPECT_EQ(describe(longLine, chunk, 32768), "ERR:" + msg(MultipartError::headerTooLarge)) << chunk;
}

// A header block is refused as soon as it passes the limit, not when its
// end arrives: the parser never asks for the rest of it.
TEST(MultipartReaderTest, OverlongHeaderBlockRefusedBeforeItEnds) {
  // One line that never ends, and many short lines.
  for (const std::string& line : {std::string("Content-Disposition: form-data; name=\"file\"; filename=\""),
                                 std::string("A: b\r\n")}) {
    MultipartParser parser("xyz");
    std::string pending = "--xyz\r\n";
    std::size_t fed = 0;
    // The parser does no reading itself. On NeedInput the caller fills inputSpace, reports the
    // number of bytes with commitInput and calls nextPart again.
    MultipartParser::Step step = parser.nextPart();
    // The cap on fed ends the loop even if the parser never refuses; step is then still NeedInput
    // and the check below fails.
    while (step == MultipartParser::Step::NeedInput && fed < 4 * kMaxHeaderBytes) {
      if (pending.empty()) pending = line + std::string(100, 'n');
      const std::span<char> space = parser.inputSpace();
      // The space may be smaller than what is pending; the rest stays in pending for the next
      // round.
      const std::size_t n = std::min(space.size(), pending.size());
      std::copy_n(pending.data(), n, space.data());
      parser.commitInput(n);
      pending.erase(0, n);
      fed += n;
      step = parser.nextPart();
    }
    EXPECT_EQ(step, MultipartParser::Step::Error) << line;
    EXPECT_EQ(parser.error(), make_error_code(MultipartError::headerTooLarge)) << line;
    // Allows for one refill of line.size() + 100 bytes beyond the limit, and for the 7 bytes of
    // "--xyz\r\n", which come before the header block.
    EXPECT_LE(fed, kMaxHeaderBytes + line.size() + 100 + 7) << line;
  }
}

// The head a browser sends for the longest name a file system takes, with
// every byte of the name escaped as three, is well inside the limit.
TEST(MultipartReaderTest, BrowserHeadForTheLongestNameFits) {
  std::string escaped;
  // Makes 255 * 3 = 765 bytes of file name.
  for (int i = 0; i < 255; ++i) escaped += "%22";
  const std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + escaped +
                           "\"\r\nContent-Type: application/vnd.openxmlformats-officedocument.wordprocessingml."
                           "document\r\n\r\nv\r\n--xyz--\r\n";
  const std::string got = describe(body, 65536, 32768);
  EXPECT_EQ(got.substr(got.size() - 6), "}v|END");
}

TEST(MultipartReaderTest, LongBoundaryAndBinaryContent) {
  const std::string boundary(300, 'B');
  std::string content;
  // 7 and 256 share no factor, so every byte value turns up within each 256 steps, bare carriage
  // returns and line feeds among them.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 7 % 256);
  // The scanner matches 4 + 299 = 303 bytes before the real delimiter's line end shows that they
  // were content, and must then give them all back.
  content += "\r\n--" + boundary.substr(0, 299);  // almost a delimiter, inside the content
  const std::string body = "--" + boundary + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  for (std::size_t chunk : {1u, 13u, 4096u, 100000u}) {
    EXPECT_EQ(describe(body, chunk, 32768, boundary), "{}" + content + "|END") << chunk;
    EXPECT_EQ(describe(body, chunk, 0, boundary), "{}" + content + "|END") << chunk;
  }
}

struct ContentTypeCase {
  std::string name, contentType, boundary;
  // When set, the boundary field is not looked at.
  std::optional<BoundaryError> error;
};
class MultipartBoundaryTest : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(MultipartBoundaryTest, ChecksTheContentType) {
  const auto& c = GetParam();
  const auto got = multipartBoundary(c.contentType);
  if (c.error) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *c.error);
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.boundary);
  }
}

constexpr auto kNotMultipart = BoundaryError::notMultipart;
constexpr auto kNoBoundary = BoundaryError::noBoundary;

// A value that can't be parsed counts as notMultipart, since no type could be read from it;
// noBoundary needs an accepted type first. form-data and mixed are accepted, alternative is not,
// even with a boundary. The boundary keeps its case, its blanks and its own leading dashes.
INSTANTIATE_TEST_SUITE_P(
    All, MultipartBoundaryTest,
    ::testing::Values(
        ContentTypeCase{"FormData", "multipart/form-data; boundary=----WebKitFormBoundaryx7", "----WebKitFormBoundaryx7", std::nullopt},
        ContentTypeCase{"AnyCaseQuoted", "Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c", std::nullopt},
        ContentTypeCase{"Mixed", "multipart/mixed;boundary=q", "q", std::nullopt},
        ContentTypeCase{"Missing", "", "", kNotMultipart},
        ContentTypeCase{"UrlEncoded", "application/x-www-form-urlencoded", "", kNotMultipart},
        ContentTypeCase{"OtherMultipart", "multipart/alternative; boundary=q", "", kNotMultipart},
        ContentTypeCase{"Unparsable", "multipart/form-data; boundary", "", kNotMultipart},
        ContentTypeCase{"NoBoundary", "multipart/form-data", "", kNoBoundary},
        ContentTypeCase{"NoBoundaryOtherParam", "multipart/form-data; charset=utf-8", "", kNoBoundary}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::upload
