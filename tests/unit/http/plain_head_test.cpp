// The everyday head's reader: what it takes it reads exactly as Beast's
// parser does; everything it must leave to the parser (bodies, folds, stray
// controls, lists the parser refuses) it declines without touching the
// field list. Plus the framing names it gives the fields.
#include <gtest/gtest.h>

#include <string>

#include "http/plain_head.h"
#include "support/case_printer.h"
#include "support/head_readers.h"

namespace mossgate::http {
namespace {

using ::mossgate::testing::PrintTo;
using ::mossgate::testing::readHeadBothWays;

// Runs two tables against the reader, one of heads it must take and one of heads it must decline.
// Taken heads go through readHeadBothWays, which gives the plain reader's result, its fields and a
// text of any difference from the parser. Declined heads go straight to readPlainHead, with a list
// that already holds a field. The tests after the tables cover the line length bound, the lifetime
// of the texts and the lookup of field names.
struct Field {
  std::string_view name, value;
};

// The expected texts are raw: percent escapes stay undecoded and the query stays part of the
// target. A version of 11 stands for HTTP/1.1 and 10 for HTTP/1.0.
struct TakenCase {
  std::string_view name;
  std::string_view head;  // may run on past the header block
  std::string_view method, target;
  unsigned version;
  // Bytes from the start of the request line through the empty line, and no further. In
  // PipelinedBytesAfter that is 14 + 2 for the request line, 7 + 2 for the Host line and 2 for the
  // empty line, 27 in all, although the next request's bytes follow.
  std::size_t size;
  std::vector<Field> fields;
};

class PlainHeadTakesTest : public ::testing::TestWithParam<TakenCase> {};

// Agreement with the parser alone would not notice a mistake both readers share, so the result is
// also compared with values written out by hand.
TEST_P(PlainHeadTakesTest, ReadsAsTheParserDoes) {
  const TakenCase& c = GetParam();
  const auto r = readHeadBothWays(c.head);
  // Has to stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(r.plain);
  EXPECT_EQ(r.difference, "");
  EXPECT_EQ(r.plain->method, c.method);
  EXPECT_EQ(r.plain->target, c.target);
  EXPECT_EQ(r.plain->version, c.version);
  EXPECT_EQ(r.plain->size, c.size);
  // Also has to stop the test: the loop indexes plainFields by the expected count.
  ASSERT_EQ(r.plainFields.size(), c.fields.size());
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    // Names keep the spelling they were sent with, and repeated fields stay separate and in order,
    // as the Connection and connection pair shows.
    EXPECT_EQ(r.plainFields[i].nameText, c.fields[i].name) << i;
    EXPECT_EQ(r.plainFields[i].value, c.fields[i].value) << i;
  }
}

// The case below holds just a view of this string, so it has to live as long as the tests do.
// Nothing follows its empty line, which is why its full size() is the expected size.
const std::string kBrowserHead =
    "GET /docs/%E6%96%87.txt?x=1 HTTP/1.1\r\n"
    "Host: 192.168.1.20:8000\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: zh-CN,zh;q=0.9\r\n"
    "If-None-Match: \"5f-18c\"\r\n"
    "\r\n";

// Without a name function gtest numbers the cases, so a row put in the middle renumbers those
// after it. The long case has a name of 35 bytes and a value of 45: each fills two steps of
// sixteen and leaves a remainder, 3 and 13 bytes, so both the steps and the tail are exercised.
INSTANTIATE_TEST_SUITE_P(
    All, PlainHeadTakesTest,
    ::testing::Values(
        TakenCase{"OneField", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a", 11, 28, {{"Host", "x"}}},
        TakenCase{"NoFieldsHttp10", "HEAD / HTTP/1.0\r\n\r\n", "HEAD", "/", 10, 19, {}},
        TakenCase{"PipelinedBytesAfter", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n", "GET", "/", 11, 27,
                  {{"Host", "x"}}},
        TakenCase{"BlanksAroundValueTrimmed", "GET / HTTP/1.1\r\nHost: \t x y \t\r\nX-Empty:\r\nX-Blank:   \r\n\r\n",
                  "GET", "/", 11, 56, {{"Host", "x y"}, {"X-Empty", ""}, {"X-Blank", ""}}},
        TakenCase{"BytesPastAsciiInTargetAndValue", "GET /\xe6\x96\x87 HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n", "GET",
                  "/\xe6\x96\x87", 11, 36, {{"X-Name", "caf\xc3\xa9"}}},
        TakenCase{"UnknownMethodAndTokenMarks", "PROPFIND * HTTP/1.1\r\nX-a!#$%&'*+.^_`|~1: v\r\n\r\n", "PROPFIND", "*",
                  11, 46, {{"X-a!#$%&'*+.^_`|~1", "v"}}},
        TakenCase{"RepeatedAndValidConnectionLists",
                  "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nconnection: close\r\n"
                  "Proxy-Connection: keep-alive\r\n\r\n",
                  "GET", "/", 11, 100,
                  {{"Connection", "keep-alive, Upgrade"}, {"connection", "close"}, {"Proxy-Connection", "keep-alive"}}},
        TakenCase{"LongNamesAndValuesCrossSixteenByteSteps",
                  "GET /a/very/long/target/that/runs/past/sixteen/bytes HTTP/1.1\r\n"
                  "X-A-Very-Long-Field-Name-Of-Letters: a value long enough for two steps, tab\tinside\r\n\r\n",
                  "GET", "/a/very/long/target/that/runs/past/sixteen/bytes", 11, 149,
                  {{"X-A-Very-Long-Field-Name-Of-Letters", "a value long enough for two steps, tab\tinside"}}},
        TakenCase{"Browser",
                  kBrowserHead,
                  "GET",
                  "/docs/%E6%96%87.txt?x=1",
                  11,
                  kBrowserHead.size(),
                  {{"Host", "192.168.1.20:8000"},
                   {"Connection", "keep-alive"},
                   {"Upgrade-Insecure-Requests", "1"},
                   {"User-Agent",
                    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"},
                   {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8"},
                   {"Accept-Encoding", "gzip, deflate"},
                   {"Accept-Language", "zh-CN,zh;q=0.9"},
                   {"If-None-Match", "\"5f-18c\""}}}));

struct DeclinedCase {
  std::string_view name;
  std::string_view head;
};

class PlainHeadDeclinesTest : public ::testing::TestWithParam<DeclinedCase> {};

// The parser is not asked here, because some of these heads are ones it refuses as well; what
// counts is that the plain reader leaves them alone.
TEST_P(PlainHeadDeclinesTest, LeavesItToTheParser) {
  const DeclinedCase& c = GetParam();
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::vector<RequestField> fields(&arena);
  // A field from before the call reveals both kinds of damage: a list that was cleared and one
  // that kept fields read before the reader gave up.
  fields.push_back({FieldName::Other, "Kept", "before"});
  EXPECT_FALSE(readPlainHead(c.head, arena, fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].nameText, "Kept");
}

// The presence of a framing field is enough to decline, even a Content-Length of 0. A tab inside a
// value is taken in the table above, but other control bytes and DEL are not. Heads cut short get
// the same answer as unsuitable ones, so a false result does not by itself mean the head is
// malformed.
INSTANTIATE_TEST_SUITE_P(
    All, PlainHeadDeclinesTest,
    ::testing::Values(
        // a body's framing
        DeclinedCase{"ContentLength", "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
        DeclinedCase{"TransferEncoding", "POST /u HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n"},
        // what only the parser may read (or refuse)
        DeclinedCase{"FoldedLine", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n"},
        DeclinedCase{"FoldedWithTab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n"},
        DeclinedCase{"BareLfEndsALine", "GET / HTTP/1.1\r\nHost: x\n\r\n"},
        DeclinedCase{"BareLfBlock", "GET / HTTP/1.1\nHost: x\n\n"},
        DeclinedCase{"BareCrInValue", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n"},
        DeclinedCase{"ControlInValue", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n"},
        DeclinedCase{"DelInValue", "GET / HTTP/1.1\r\nX-A: a\x7fz\r\n\r\n"},
        DeclinedCase{"NulInValue", std::string_view("GET / HTTP/1.1\r\nX-A: a\0z\r\n\r\n", 30)},
        DeclinedCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
        DeclinedCase{"EmptyName", "GET / HTTP/1.1\r\n: x\r\n\r\n"},
        DeclinedCase{"SeparatorInName", "GET / HTTP/1.1\r\nX(A): x\r\n\r\n"},
        DeclinedCase{"NoColon", "GET / HTTP/1.1\r\nHost\r\n\r\n"},
        DeclinedCase{"ConnectionListRefused", "GET / HTTP/1.1\r\nConnection: keep-alive;x\r\n\r\n"},
        DeclinedCase{"ProxyConnectionListRefused", "GET / HTTP/1.1\r\nProxy-Connection: \"close\"\r\n\r\n"},
        // the request line
        DeclinedCase{"Http2", "GET / HTTP/2.0\r\n\r\n"},
        DeclinedCase{"Http12", "GET / HTTP/1.2\r\n\r\n"},
        DeclinedCase{"LowerCaseVersion", "GET / http/1.1\r\n\r\n"},
        DeclinedCase{"TwoSpaces", "GET  / HTTP/1.1\r\n\r\n"},
        DeclinedCase{"TabInTarget", "GET /a\tb HTTP/1.1\r\n\r\n"},
        DeclinedCase{"DelInTarget", "GET /a\x7f HTTP/1.1\r\n\r\n"},
        DeclinedCase{"NoTarget", "GET HTTP/1.1\r\n\r\n"},
        DeclinedCase{"SeparatorInMethod", "GE:T / HTTP/1.1\r\n\r\n"},
        DeclinedCase{"TrailingBlankAfterVersion", "GET / HTTP/1.1 \r\n\r\n"},
        // not yet whole
        DeclinedCase{"Empty", ""},
        DeclinedCase{"RequestLineOnly", "GET / HTTP/1.1\r\n"},
        DeclinedCase{"CutInAField", "GET / HTTP/1.1\r\nHost: x"},
        DeclinedCase{"CutBeforeTheEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n"},
        DeclinedCase{"CutInTheEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n\r"}));

// The first line is 8 bytes of name and separator, kMaxFieldLine of value and 2 of CR LF, so it is
// 10 over the bound. The second has 3 + 2 bytes around a value of kMaxFieldLine - 5, which makes
// it exactly kMaxFieldLine long, line end included.
TEST(PlainHeadTest, DeclinesALineLongerThanTheFieldBound) {
  const std::string value(kMaxFieldLine, 'v');
  const std::string head = "GET / HTTP/1.1\r\nX-Long: " + value + "\r\n\r\n";
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::vector<RequestField> fields(&arena);
  EXPECT_FALSE(readPlainHead(head, arena, fields));
  // One byte shorter than the bound with its ": " and CR LF is taken.
  const std::string fits = "GET / HTTP/1.1\r\nX: " + std::string(kMaxFieldLine - 5, 'v') + "\r\n\r\n";
  EXPECT_TRUE(readPlainHead(fits, arena, fields));
}

// The texts must not point into the caller's buffer; they stay valid as long as the arena, which
// therefore has to outlive both the result and the fields.
TEST(PlainHeadTest, TextsOutliveTheBytesTheyCameFrom) {
  std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::vector<RequestField> fields(&arena);
  const auto plain = readPlainHead(head, arena, fields);
  ASSERT_TRUE(plain);
  // Assigning the same length overwrites the bytes in place, so a view still pointing into the
  // head would now read as '#'.
  head.assign(head.size(), '#');  // the next read overwrites the buffer
  EXPECT_EQ(plain->method, "GET");
  EXPECT_EQ(plain->target, "/a");
  EXPECT_EQ(fields.at(0).nameText, "Host");
  EXPECT_EQ(fields.at(0).value, "x");
}

// The near misses guard against a lookup that compares too little. Hos and Hosts are one byte off
// in length, while Content-Lengtx and Transfer-Encodinf have the right length and differ just in
// the last letter.
TEST(FieldNameTest, NamesTheFramingFieldsInAnyCase) {
  struct Named {
    std::string_view text;
    FieldName name;
  };
  for (const Named& n : {Named{"Host", FieldName::Host}, Named{"hOST", FieldName::Host},
                         Named{"Expect", FieldName::Expect}, Named{"connection", FieldName::Connection},
                         Named{"Content-Length", FieldName::ContentLength},
                         Named{"PROXY-CONNECTION", FieldName::ProxyConnection},
                         Named{"Transfer-Encoding", FieldName::TransferEncoding}, Named{"Hosts", FieldName::Other},
                         Named{"Hos", FieldName::Other}, Named{"Content-Lengtx", FieldName::Other},
                         Named{"Transfer-Encodinf", FieldName::Other}, Named{"", FieldName::Other}})
    EXPECT_EQ(fieldNameOf(n.text), n.name) << n.text;
}

}  // namespace
}  // namespace mossgate::http
