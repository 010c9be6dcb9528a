// Directory pages from real directories through the program's router:
// the rows are read back out of the HTML the client receives.
#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "browse/directory_listing.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

struct Row {
  std::string href;  // as written in the page, percent-decoded
  bool folderIcon = false;
  std::string name;  // element text with character references resolved
  std::string size;
  std::string date;
};

std::string unescapeHtml(std::string s) {
  static const std::pair<std::string, std::string> kRefs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&#43;", "+"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kRefs) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every byte but unreserved ones and "/" escaped, for request targets.
std::string percentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads one row of a listing's table, from just after its "<tr>": the tags
// in order, blanks allowed between them, the texts taken up to the next tag.
class RowReader {
 public:
  RowReader(std::string_view page, std::size_t at) : page_(page), at_(at) {}

  // Blanks, then exactly `tag`.
  bool tag(std::string_view tag) {
    while (at_ < page_.size() && std::isspace(static_cast<unsigned char>(page_[at_]))) ++at_;
    return exactly(tag);
  }
  bool exactly(std::string_view text) {
    if (page_.substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }
  // The text up to (not including) the next `stop`; none when there is none.
  std::optional<std::string_view> upTo(char stop) {
    const std::size_t end = page_.find(stop, at_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = page_.substr(at_, end - at_);
    at_ = end;
    return text;
  }

 private:
  std::string_view page_;
  std::size_t at_;
};

std::string_view trimmedBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The row at `at` (just after its "<tr>"), or none when it is not one.
std::optional<Row> readRow(std::string_view page, std::size_t at) {
  RowReader r(page, at);
  if (!r.tag("<td>") || !r.tag("<a href=\"")) return std::nullopt;
  const auto href = r.upTo('"');
  if (!href || !r.exactly("\">")) return std::nullopt;
  if (!r.tag("<span class=\"file-icon")) return std::nullopt;
  const bool folder = r.exactly(" dir-icon");
  if (!r.exactly("\">") || !r.upTo('<') || !r.exactly("</span>")) return std::nullopt;
  const auto name = r.upTo('<');
  if (!name || !r.exactly("</a>") || !r.tag("</td>") || !r.tag("<td class=\"file-size\">")) return std::nullopt;
  const auto size = r.upTo('<');
  if (!size || !r.exactly("</td>") || !r.tag("<td class=\"file-date\">")) return std::nullopt;
  const auto date = r.upTo('<');
  if (!date || !r.exactly("</td>") || !r.tag("</tr>")) return std::nullopt;
  // A raw & in an href would mean something went out unescaped.
  for (std::size_t amp = href->find('&'); amp != std::string_view::npos; amp = href->find('&', amp + 1)) {
    const std::string_view ref = href->substr(amp);
    EXPECT_TRUE(ref.starts_with("&amp;") || ref.starts_with("&#43;")) << *href;
  }
  return Row{percentDecode(unescapeHtml(std::string(*href))), folder, unescapeHtml(std::string(trimmedBlanks(*name))),
             unescapeHtml(std::string(*size)), unescapeHtml(std::string(*date))};
}

std::vector<Row> parseRows(const std::string& page) {
  std::vector<Row> rows;
  for (std::size_t at = page.find("<tr>"); at != std::string::npos; at = page.find("<tr>", at + 1)) {
    if (auto row = readRow(page, at + 4)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string gunzip(const std::string& in) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

// The page with its footer's minute blanked: two requests may fall on
// either side of a minute.
std::string withoutFooterTime(std::string page) {
  const std::size_t at = page.find("Powered by brannoc | ");
  if (at != std::string::npos) page.erase(at, page.find('\n', at) - at);
  return page;
}

// Bytes allocated on the heap, all arenas and mapped chunks included.
std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::vector<std::string> names(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

class BrowseListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void start() { server_.start(fastSettings(), appHandler(tree_.path())); }
  RawResponse get(const std::string& path, const std::string& extraFields = "") {
    return rawExchange(server_.port(), "GET " + percentEncode(path) + " HTTP/1.1\r\nHost: t\r\n" + extraFields + "\r\n");
  }
  // A directory of n files with names of some variety.
  void fill(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) {
      char name[96];
      std::snprintf(name, sizeof name, "%s/File %06d é文件 & <x>.txt", dir.c_str(), i * 7919 % 1000003);
      tree_.write(name, std::string(static_cast<std::size_t>(i % 5000), 'x'));
    }
  }

  TempTree tree_;
  TestServer server_;
};

// The tests over directories of thousands of entries, as suites of their own
// so that ctest runs them beside the others (each suite is one process).
class BrowseLargeListingTest : public BrowseListingTest {};
class BrowseListingClientGoneTest : public BrowseListingTest {};

TEST_F(BrowseListingTest, ParentEntryOrderAndHiddenEntries) {
  tree_.write("docs/b", "bb");
  tree_.write("docs/A", "");
  tree_.write("docs/C", std::string(1792, 'c'));
  tree_.mkdir("docs/z");
  tree_.write("docs/.secret", "s");
  const timespec stamp[2] = {{1709647628, 0}, {1709647628, 0}};  // 2024-03-05 14:07:08 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, tree_.path("docs/C").c_str(), stamp, 0), 0);
  start();

  const RawResponse r = get("/docs/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const std::vector<Row> rows = parseRows(r.body);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"返回上级目录", "z", "A", "b", "C"}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].href, "/");
  EXPECT_TRUE(rows[0].folderIcon);
  EXPECT_EQ(rows[0].size, "-");
  EXPECT_EQ(rows[0].date, "");
  EXPECT_EQ(rows[1].href, "/docs/z/");
  EXPECT_TRUE(rows[1].folderIcon);
  EXPECT_EQ(rows[3].href, "/docs/b");
  EXPECT_EQ(rows[3].size, "2 B");
  EXPECT_FALSE(rows[3].folderIcon);
  EXPECT_EQ(rows[4].size, "1.8 KB");
  EXPECT_EQ(rows[4].date, "2024-03-05 14:07");
  EXPECT_EQ(r.body.find(".secret"), std::string::npos);
  EXPECT_NE(r.body.find("<title>目录列表: /docs/</title>"), std::string::npos);
  EXPECT_NE(r.body.find("服务目录: " + tree_.path() + "</div>"), std::string::npos);
}

TEST_F(BrowseListingTest, RootHasNoParentEntry) {
  tree_.mkdir("d");
  tree_.write("f", "1");
  start();
  const std::vector<Row> rows = parseRows(get("/").body);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"d", "f"}));
}

// Links are listed as what they point to, so that mirroring clients descend
// into a linked directory and see a linked file's real size; a link to
// nothing keeps its own row.
TEST_F(BrowseListingTest, LinksListedAsWhatTheyPointTo) {
  tree_.mkdir("real");
  tree_.write("real/data.bin", std::string(3000, 'd'));
  const timespec stamp[2] = {{1709647628, 0}, {1709647628, 0}};  // 2024-03-05 14:07:08 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, tree_.path("real/data.bin").c_str(), stamp, 0), 0);
  tree_.symlink("real", "shortcut");
  tree_.symlink("real/data.bin", "data-link");
  tree_.symlink("does/not/exist", "dangling");
  start();
  const std::vector<Row> rows = parseRows(get("/").body);
  ASSERT_EQ(names(rows), (std::vector<std::string>{"real", "shortcut", "dangling", "data-link"}));
  // To a directory: a directory row, sorted with the directories.
  EXPECT_EQ(rows[1].href, "/shortcut/");
  EXPECT_TRUE(rows[1].folderIcon);
  EXPECT_EQ(rows[1].size, "-");
  // To nothing: the link itself (its target text is 14 bytes).
  EXPECT_EQ(rows[2].href, "/dangling");
  EXPECT_FALSE(rows[2].folderIcon);
  EXPECT_EQ(rows[2].size, "14 B");
  // To a file: the file's size and time.
  EXPECT_EQ(rows[3].href, "/data-link");
  EXPECT_FALSE(rows[3].folderIcon);
  EXPECT_EQ(rows[3].size, "2.9 KB");
  EXPECT_EQ(rows[3].date, "2024-03-05 14:07");
  // The linked directory's row leads to its listing.
  const std::vector<Row> inside = parseRows(get("/shortcut/").body);
  ASSERT_EQ(names(inside), (std::vector<std::string>{"返回上级目录", "data.bin"}));
  EXPECT_EQ(inside[1].href, "/shortcut/data.bin");
}

TEST_F(BrowseListingTest, NameWithEverySpecialCharacter) {
  const std::string name = "<a&b> \"q\" 'x' 文件 \x01\x7f+%41#?;\\";
  tree_.write("d/" + name, "123");
  start();
  const RawResponse r = get("/d/");
  ASSERT_EQ(r.status, 200);
  const std::vector<Row> rows = parseRows(r.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name, name);
  EXPECT_EQ(rows[1].size, "3 B");
  // The link is percent-encoded; "%", "#" and "?" of the name are escaped too,
  // so that the link decodes to the name itself and not to another path.
  EXPECT_EQ(rows[1].href, "/d/" + name);
  const std::string rawHref = "/d/%3ca&amp;b%3e%20%22q%22%20%27x%27%20%e6%96%87%e4%bb%b6%20%01%7f&#43;%2541%23%3f;%5c";
  EXPECT_NE(r.body.find("href=\"" + rawHref + "\""), std::string::npos);
  EXPECT_EQ(r.body.find("<a&b>"), std::string::npos);
  // Following the link as a browser would fetches the file.
  const RawResponse file = rawExchange(
      server_.port(),
      "GET /d/%3ca&b%3e%20%22q%22%20%27x%27%20%e6%96%87%e4%bb%b6%20%01%7f+%2541%23%3f;%5c HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "123");
}

TEST_F(BrowseListingTest, EmptyDirectoryShowsParentAlone) {
  tree_.mkdir("x");
  tree_.write("x/.hidden", "");
  start();
  const RawResponse r = get("/x/");
  ASSERT_EQ(r.status, 200);
  const std::vector<Row> rows = parseRows(r.body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].href, "/");
  EXPECT_EQ(rows[0].name, "返回上级目录");
}

TEST_F(BrowseListingTest, WithAndWithoutTrailingSlash) {
  tree_.write("docs/a.txt", "a");
  tree_.mkdir("docs/sub");
  start();
  const RawResponse bare = get("/docs");
  const RawResponse slash = get("/docs/");
  ASSERT_EQ(bare.status, 200);
  ASSERT_EQ(slash.status, 200);
  const std::vector<Row> a = parseRows(bare.body), b = parseRows(slash.body);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].href, b[i].href);
    EXPECT_EQ(a[i].name, b[i].name);
  }
  EXPECT_EQ(a[1].href, "/docs/sub/");
  EXPECT_EQ(a[2].href, "/docs/a.txt");
  EXPECT_NE(bare.body.find("<h1>目录列表: /docs</h1>"), std::string::npos);
  EXPECT_NE(slash.body.find("<h1>目录列表: /docs/</h1>"), std::string::npos);
  EXPECT_NE(bare.body.find("const directoryPath = '\\/docs';"), std::string::npos);
  EXPECT_NE(slash.body.find("const directoryPath = '\\/docs\\/';"), std::string::npos);
}

TEST_F(BrowseListingTest, UnreadableDirectoryIsErrorPage) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads every directory; the permission failure is covered by "
                    "ListingPermissionTest in the browse unit tests, which gives up root in a child";
  }
  tree_.mkdir("locked");
  ASSERT_EQ(::chmod(tree_.path("locked").c_str(), 0), 0);
  start();
  const RawResponse r = get("/locked/");
  ::chmod(tree_.path("locked").c_str(), 0700);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("读取目录失败: open " + tree_.path("locked") + ": permission denied"), std::string::npos);
}

// A directory that vanishes between the dispatcher's check and the read.
TEST_F(BrowseListingTest, DirectoryReadFailureIsErrorPage500) {
  const std::string target = tree_.path("gone");
  server_.start(fastSettings(), [target](http::ResponseWriter& w, const http::Request& req) {
    return browse::renderDirectoryListing(w, req, target, "/gone/", "/base");
  });
  const RawResponse r = rawExchange(server_.port(), "GET /gone/ HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<div class=\"error-message\">读取目录失败: open " + target + ": no such file or directory</div>"),
            std::string::npos);
}

// A large page leaves in many pieces; gzip-encoded it decodes to the same
// bytes, announced with its compressed length.
TEST_F(BrowseListingTest, IdentityAndGzipGiveTheSamePage) {
  fill("big", 3000);
  start();
  const RawResponse plain = get("/big/");
  const RawResponse packed = get("/big/", "Accept-Encoding: gzip, deflate, br\r\n");
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(packed.status, 200);
  EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
  EXPECT_FALSE(plain.hasHeader("Vary"));
  EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_EQ(parseRows(plain.body).size(), 3001u);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size()));
  EXPECT_EQ(withoutFooterTime(gunzip(packed.body)), withoutFooterTime(plain.body));
  EXPECT_LT(packed.body.size(), plain.body.size() / 5);
}

// Without an Accept-Encoding that allows gzip, today's page exactly.
TEST_F(BrowseListingTest, NoEncodingUnlessGzipIsAccepted) {
  fill("d", 50);
  start();
  const std::string plain = withoutFooterTime(get("/d/").body);
  for (const std::string field : {"Accept-Encoding: gzip;q=0\r\n", "Accept-Encoding: identity\r\n",
                                  "Accept-Encoding: deflate, br\r\n", "Accept-Encoding: *;q=0\r\n",
                                  "Accept-Encoding:\r\n"}) {
    const RawResponse r = get("/d/", field);
    EXPECT_EQ(r.status, 200) << field;
    EXPECT_FALSE(r.hasHeader("Content-Encoding")) << field;
    EXPECT_FALSE(r.hasHeader("Vary")) << field;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << field;
    EXPECT_EQ(withoutFooterTime(r.body), plain) << field;
  }
  for (const std::string field : {"Accept-Encoding: GZIP;q=0.5\r\n", "Accept-Encoding: *\r\n",
                                  "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n"}) {
    const RawResponse r = get("/d/", field);
    EXPECT_EQ(r.header("Content-Encoding"), "gzip") << field;
    EXPECT_EQ(withoutFooterTime(gunzip(r.body)), plain) << field;
  }
}

// The error page travels compressed too, with its status; the same page
// without gzip.
TEST_F(BrowseListingTest, ErrorPageBothWays) {
  start();
  const RawResponse plain = get("/missing");
  const RawResponse packed = get("/missing", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(plain.status, 404);
  ASSERT_EQ(packed.status, 404);
  EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
  EXPECT_NE(plain.body.find("文件未找到: /missing"), std::string::npos);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size()));
  EXPECT_EQ(gunzip(packed.body), plain.body);
}

// The announced length is what arrives before the server closes: read to
// the end of the connection rather than to the announced length.
TEST_F(BrowseListingTest, ContentLengthIsTheBytesSent) {
  fill("big", 2000);
  start();
  for (const std::string field : {"", "Accept-Encoding: gzip\r\n"}) {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.send("GET /big/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + field + "\r\n"));
    const std::string all = c.readUntilClose();
    const std::size_t headEnd = all.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = all.substr(0, headEnd);
    const std::size_t at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    const std::size_t length = std::stoul(head.substr(at + 16));
    EXPECT_EQ(all.size() - headEnd - 4, length) << field;
  }
}

// A client that leaves in the middle of a page: the rows and the piece
// buffer are given back, and the next request is served.
TEST_F(BrowseListingClientGoneTest, ClientLeavingMidPageFreesTheListing) {
  fill("big", 20000);
  start();
  ASSERT_EQ(parseRows(get("/big/").body).size(), 20001u);  // warm the allocator
  const std::size_t before = heapInUse();
  {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.send("GET /big/ HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_NE(c.readUntil("<tbody>").find("<tbody>"), std::string::npos);
  }  // closed with most of the page unread
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t after = heapInUse();
  while (after > before + 256 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    after = heapInUse();
  }
  EXPECT_LE(after, before + 256 * 1024) << "before " << before << ", after " << after;
  const RawResponse next = get("/big/", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(parseRows(gunzip(next.body)).size(), 20001u);
}

// HEAD on a directory gets every field GET gets, Content-Length included
// (gzip-encoded too), and no body: the GET sent behind it on the same
// connection reads cleanly. The listing is served here for any method, as
// the dispatcher will once it lets HEAD through.
TEST_F(BrowseLargeListingTest, HeadGetsTheFieldsOfGetAndNoBody) {
  fill("big", 3000);
  const std::string dir = tree_.path() + "/big";
  server_.start(fastSettings(), [dir](http::ResponseWriter& w, const http::Request& req) {
    return browse::renderDirectoryListing(w, req, dir, "/big/", "/srv");
  });
  const auto fieldsBut = [](const RawResponse& r, std::string_view left) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : r.headers) {
      if (f.first != left) out.push_back(f);
    }
    return out;
  };
  for (const std::string field : {"", "Accept-Encoding: gzip\r\n"}) {
    // The page's footer carries the minute; should a minute end between the
    // two requests, a compressed length may differ, so that pair is asked again.
    RawResponse head, got;
    for (int attempt = 0; attempt < 2; ++attempt) {
      RawConnection c(server_.port());
      ASSERT_TRUE(c.send("HEAD /big/ HTTP/1.1\r\nHost: t\r\n" + field + "\r\nGET /big/ HTTP/1.1\r\nHost: t\r\n" +
                         field + "\r\n"));
      head = c.readResponse(true);
      got = c.readResponse();
      if (fieldsBut(head, "Date") == fieldsBut(got, "Date")) break;
    }
    ASSERT_EQ(head.status, 200) << field;
    ASSERT_EQ(got.status, 200) << field;
    EXPECT_TRUE(head.body.empty()) << field;
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size())) << field;
    EXPECT_EQ(fieldsBut(head, "Date"), fieldsBut(got, "Date")) << field;
    EXPECT_EQ(got.hasHeader("Content-Encoding"), !field.empty()) << field;
    const std::string page = field.empty() ? got.body : gunzip(got.body);
    EXPECT_EQ(parseRows(page).size(), 3001u) << field;
  }
}

// Not a check of speed: prints how long a large directory takes, for the record.
TEST_F(BrowseLargeListingTest, TenThousandEntries) {
  for (int i = 0; i < 10000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "big/文件 %05d & <x>.txt", i);
    tree_.write(name, "");
  }
  start();
  const auto begin = std::chrono::steady_clock::now();
  const RawResponse r = get("/big/");
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(r.status, 200);
  const std::vector<Row> rows = parseRows(r.body);
  ASSERT_EQ(rows.size(), 10001u);
  EXPECT_EQ(rows[1].name, "文件 00000 & <x>.txt");
  EXPECT_EQ(rows[10000].name, "文件 09999 & <x>.txt");
  const RawResponse packed = get("/big/", "Accept-Encoding: gzip\r\n");
  EXPECT_LE(packed.body.size() * 10, r.body.size());
  std::printf("10000-entry directory: %.1f ms for the request, page %zu bytes, %zu gzip-encoded\n", elapsed,
              r.body.size(), packed.body.size());
}

}  // namespace
}  // namespace mossgate::testing
