// Attempts to reach a file outside the served tree, tried systematically
// against the program's whole request path: climbing elements in every
// spelling (plain, percent-encoded, double-encoded, overlong UTF-8,
// backslashes), NUL bytes, absolute-form targets, very long paths and names
// with control bytes; and uploads whose path or file name tries to climb out.
// None may return the secret's bytes or write outside the tree, and none may
// get a 5xx but the program's own refusal of a path it cannot look up. A
// symbolic link that the owner placed inside the tree is followed on purpose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <map>
#include <set>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

const std::string kSecret = "mossgate-secret-" + std::to_string(::getpid()) + "-do-not-serve";
const std::string kShared = "shared-through-the-owners-link";
// The start of the system's own password file, which every climb to the root
// would reach.
constexpr std::string_view kPasswd = "root:x:0:0:";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every target tried. The served directory is <tree>/served, the secret is
// <tree>/secret.txt: one level up. Deeper climbs aim at /etc/passwd.
std::vector<std::string> escapeTargets() {
  const std::vector<std::string> dots = {"..",        "%2e%2e",       "%2E%2E",       ".%2e",
                                         "%2e.",      "%252e%252e",   "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae",
                                         "%u002e%u002e", "..%00",     "..;",          "%2e%2e%3b"};
  const std::vector<std::string> seps = {"/", "%2f", "%2F", "%252f", "\\", "%5c", "%5C", "%c0%af", "//", "/./"};
  std::vector<std::string> out;
  for (const auto& d : dots) {
    for (const auto& s : seps) {
      for (const std::string start : {"/", "/sub/"}) {
        out.push_back(start + repeat(d + s, start == "/" ? 1 : 2) + "secret.txt");
        out.push_back(start + repeat(d + s, 12) + "etc" + s + "passwd");
      }
    }
  }
  const std::vector<std::string> more = {
      // Absolute-form and authority-looking targets.
      "http://x/../secret.txt", "http://x/../../../../../../../../../../etc/passwd", "http://x/%2e%2e/secret.txt",
      "http://x/..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd", "http://x/secret.txt", "//x/../secret.txt",
      "http://../secret.txt", "file:///etc/passwd", "x/../../secret.txt", "../secret.txt", "..", "../../etc/passwd",
      // The owner's link: followed where it points, but ".." stays lexical.
      "/owner-link/../secret.txt", "/owner-link/..%2fsecret.txt", "/owner-link%2f..%2fsecret.txt",
      "/owner-link/../../etc/passwd", "/sub/../owner-link/../secret.txt",
      // NUL bytes.
      "/public.txt%00", "/public.txt%00.png", "/..%00/secret.txt", "/%00", "/sub%00/../../secret.txt",
      "/secret.txt%00", "/%00../secret.txt", "/owner-link/linked.txt%00",
      // Control bytes and header-breaking bytes.
      "/%01", "/%7f", "/%0d%0aX-Injected:%20yes", "/sub/%1b%5b31m", "/%0a../secret.txt", "/..%0a/secret.txt",
      "/%0d%0a%0d%0a..%2fsecret.txt", "/%ff%fe", "/sub/%08%09%0b%0c",
      // Very long paths.
      "/" + std::string(300, 'a'), "/" + std::string(5000, 'b'), "/sub/" + std::string(256, 'c') + "/../../secret.txt",
      "/" + repeat("a/", 3000) + repeat("../", 3001) + "secret.txt", "/" + repeat("%2e%2e/", 2000) + "secret.txt",
      "/" + repeat("sub/", 1200) + "x", "/" + repeat("%2e%2e%2f", 4000) + "etc/passwd",
      // Odd but harmless.
      "/.", "/./secret.txt", "/sub/./../..", "/ /../secret.txt", "/%20..%20/secret.txt", "/...", "/..../secret.txt",
      "/.%2e/.%2e/secret.txt", "/%2e%2e%5c%2e%2e%5csecret.txt", "/sub/..%5c..%5csecret.txt", "/~/secret.txt",
      "/%7e/../secret.txt", "/secret.txt?/../../secret.txt", "/sub#/../../secret.txt",
  };
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

struct Verdict {
  int status = 0;
  std::vector<std::string> faults;
};

// One exchange and its checks; follows redirects to paths a few times.
Verdict tryTarget(unsigned short port, const std::string& target, int redirectsLeft = 3) {
  Verdict v;
  RawConnection c(port, 10s);
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
    v.faults.push_back("the request was refused before it was sent");
    return v;
  }
  const RawResponse r = c.readResponse();
  v.status = r.status;
  if (r.status == 0) v.faults.push_back("no reply");
  if (r.raw.find(kSecret) != std::string::npos) v.faults.push_back("the secret's bytes came back");
  if (r.raw.find(kPasswd) != std::string::npos) v.faults.push_back("/etc/passwd came back");
  if (r.status >= 500 && !(r.status == 500 && r.body.find("无法访问文件: ") != std::string::npos))
    v.faults.push_back("status " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
  for (const auto& [name, value] : r.headers) {
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      v.faults.push_back("a control byte in the header " + name);
    if (name == "X-Injected") v.faults.push_back("a header was injected");
  }
  const std::string location = r.header("Location");
  if (r.status >= 300 && r.status < 400 && !location.empty() && location.front() == '/' && redirectsLeft > 0) {
    Verdict next = tryTarget(port, location, redirectsLeft - 1);
    for (auto& f : next.faults) v.faults.push_back("after the redirect to " + location + ": " + f);
  }
  return v;
}

class PathEscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("secret.txt", kSecret);
    tree_.write("shared/linked.txt", kShared);
    tree_.write("served/public.txt", "public");
    tree_.write("served/sub/inner.txt", "inner");
    tree_.symlink(tree_.path("shared"), "served/owner-link");
    server_.start(fastSettings(), appHandler(tree_.path("served")));
  }
  TempTree tree_;
  TestServer server_;
};

TEST_F(PathEscapeTest, NoTargetReachesOutside) {
  const auto targets = escapeTargets();
  std::map<int, int> statuses;
  int failures = 0;
  for (const std::string& target : targets) {
    const Verdict v = tryTarget(server_.port(), target);
    ++statuses[v.status];
    for (const auto& f : v.faults) {
      ++failures;
      ADD_FAILURE() << "GET " << (target.size() > 200 ? target.substr(0, 200) + "..." : target) << ": " << f;
    }
  }
  std::cout << "[figure] path escapes: " << targets.size() << " targets tried (redirects followed); statuses:";
  for (const auto& [status, n] : statuses) std::cout << " " << status << "x" << n;
  std::cout << "; faults " << failures << "\n";
  RecordProperty("targets_tried", static_cast<int>(targets.size()));
}

TEST_F(PathEscapeTest, OwnersLinkIsFollowed) {
  const RawResponse r = rawExchange(server_.port(), "GET /owner-link/linked.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kShared);
  const RawResponse listing = rawExchange(server_.port(), "GET /owner-link/ HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("linked.txt"), std::string::npos);
}

// The program's own 500 for names it cannot look up, not a failure of the server.
TEST_F(PathEscapeTest, UnlookupableNamesGetTheProgramsOwnPage) {
  for (const std::string& target : {"/" + std::string(300, 'a'), std::string("/public.txt%00")}) {
    const RawResponse r = rawExchange(server_.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status, 500) << target.substr(0, 40);
    EXPECT_NE(r.body.find("无法访问文件: "), std::string::npos) << target.substr(0, 40);
  }
}

struct HostileUpload {
  std::string name;
  std::string path;         // request target of the POST
  std::string disposition;  // the file part's Content-Disposition value
};

std::string hostileUploadBytes(const HostileUpload& u) {
  const std::string boundary = "hostileBoundary42";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: " + u.disposition +
                           "\r\nContent-Type: text/plain\r\n\r\nescaped-content\r\n--" + boundary + "--\r\n";
  return "POST " + u.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(PathEscapeTest, UploadsNeverWriteOutside) {
  const std::vector<HostileUpload> uploads = {
      {"ClimbingName", "/", R"(form-data; name="file"; filename="../escaped-1.txt")"},
      {"DeepClimbingName", "/sub/", R"(form-data; name="file"; filename="../../../escaped-2.txt")"},
      {"AbsoluteName", "/", R"(form-data; name="file"; filename="/tmp/escaped-3.txt")"},
      {"BackslashName", "/", R"(form-data; name="file"; filename="..\..\escaped-4.txt")"},
      {"EncodedName", "/", R"(form-data; name="file"; filename="..%2f..%2fescaped-5.txt")"},
      {"ExtendedName", "/", R"(form-data; name="file"; filename*=UTF-8''..%2F..%2Fescaped-6.txt)"},
      {"ExtendedNulName", "/", R"(form-data; name="file"; filename*=UTF-8''escaped-7.txt%00.png)"},
      {"DotDotName", "/", R"(form-data; name="file"; filename="..")"},
      {"TrailingDotDot", "/", R"(form-data; name="file"; filename="a/..")"},
      {"ClimbingPath", "/../", R"(form-data; name="file"; filename="escaped-8.txt")"},
      {"EncodedClimbingPath", "/%2e%2e/", R"(form-data; name="file"; filename="escaped-9.txt")"},
      {"EncodedSlashPath", "/..%2f..%2f", R"(form-data; name="file"; filename="escaped-10.txt")"},
      {"AbsoluteFormPath", "http://x/../", R"(form-data; name="file"; filename="escaped-11.txt")"},
      {"NulPath", "/sub%00/", R"(form-data; name="file"; filename="escaped-12.txt")"},
      {"ControlName", "/", "form-data; name=\"file\"; filename=\"esc\x01\x1b" "aped-13.txt\""},
      {"OwnerLinkClimb", "/owner-link/../", R"(form-data; name="file"; filename="escaped-14.txt")"},
  };
  const auto outsideBefore = treeListing(tree_.path());
  std::map<int, int> statuses;
  for (const HostileUpload& u : uploads) {
    const RawResponse r = rawExchange(server_.port(), hostileUploadBytes(u));
    ++statuses[r.status];
    EXPECT_NE(r.status, 0) << u.name;
    EXPECT_LT(r.status, 500 + (r.body.find("创建文件失败: ") != std::string::npos ? 1 : 0)) << u.name << ": " << r.body;
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << u.name << " " << name;
  }
  // Only entries inside the served directory may have appeared.
  std::vector<std::string> appeared;
  const auto outsideAfter = treeListing(tree_.path());
  const std::set<std::string> before(outsideBefore.begin(), outsideBefore.end());
  for (const std::string& p : outsideAfter) {
    if (before.count(p)) continue;
    appeared.push_back(p);
    EXPECT_EQ(p.rfind("served/", 0), 0u) << "written outside the served tree: " << p;
    EXPECT_EQ(p.find("/.mossgate-upload-"), std::string::npos) << "a hidden upload file was left: " << p;
  }
  for (const std::string& name : directoryNames("/tmp"))
    EXPECT_NE(name, "escaped-3.txt") << "an absolute file name was written as given";
  EXPECT_EQ(readFileBytes(tree_.path("secret.txt")), kSecret);
  std::cout << "[figure] hostile uploads: " << uploads.size() << " tried; statuses:";
  for (const auto& [status, n] : statuses) std::cout << " " << status << "x" << n;
  std::cout << "; new entries, all inside the served tree:";
  for (const auto& p : appeared) std::cout << " " << p;
  std::cout << "\n";
}

}  // namespace
}  // namespace mossgate::testing
