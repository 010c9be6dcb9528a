/*
 * Tests the decision whether a Host value names this machine, and the helpers that build the list
 * of names it is held against. The decision runs against a fixed list, so its cases depend on no
 * machine setting, and the builders get hosts-file text, machine names and owner's lists as plain
 * strings. Two tests join both halves by passing built names to answersToHost, the last of them
 * with the running machine's own name.
 */
#include "server/host_names.h"
#include "support/case_printer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mossgate::server {
namespace {

using ::mossgate::testing::PrintTo;

// The set a machine called "mossbox" would have with "files.example.org" on
// the owner's list; the builders are tested on their own below.
const HostNames kHostCheckNames{{"files.example.org", "mossbox", "mossbox.example.lan", "mossbox.local"}};

struct HostCheckCase {
  std::string_view name;
  // Owns its bytes: the NulInName case is built from a temporary string, which a view would
  // outlive.
  std::string host;
  bool answered;
};

// inet_pton(AF_INET) decides, over written cases and every text of up to
// seven bytes made of digits that matter (0, 1, 2, 5, 9) and dots.
bool inetPtonReads(const std::string& text) {
  unsigned char bytes[4];
  // inet_pton returns 1 only for a readable address and 0 for other text. It takes a C string, so
  // a NUL inside the text would cut it; the texts fed here have none.
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
}

TEST(DottedQuad, ReadsWhatInetPtonReads) {
  // These add what the sweep below can't reach: longer texts, and characters outside its alphabet
  // such as blanks, a minus sign, a colon or an x.
  for (const std::string text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "256.1.1.1", "1.2.3.04", "00.0.0.0",
                                 "1..2.3", "", ".1.2.3", "1.2.3.4.", "1.2.3", "1.2.3.4.5", "4294967296", "1.2.3.4 ",
                                 " 1.2.3.4", "1.2.3.-4", "1.2.3.4:80", "0x1.2.3.4", "1.2.3.1000", "199.299.1.1"})
    EXPECT_EQ(isDottedQuad(text), inetPtonReads(text)) << text;
  const std::string alphabet = "01259.";
  int accepted = 0;
  std::string text;
  // Each level appends one character to the shared text, recurses and takes it off again, so text
  // is unchanged when a call returns. The comparison comes before the test of left, so shorter
  // texts are checked too, the empty one included: 1 + 6 + 36 and so on up to 6^7 makes 335923
  // texts. The lambda gets itself as an argument because it can't name itself.
  const auto sweep = [&](auto&& self, std::size_t left) -> void {
    if (isDottedQuad(text) != inetPtonReads(text)) ADD_FAILURE() << text;
    accepted += inetPtonReads(text) ? 1 : 0;
    if (left == 0) return;
    for (const char c : alphabet) {
      text.push_back(c);
      self(self, left - 1);
      text.pop_back();
    }
  };
  // Seven is the least depth that reaches an address, since the shortest has four digits and three
  // dots. With five digits to choose from that gives 5^4 = 625 accepted texts; a depth of 6 would
  // give none.
  sweep(sweep, 7);
  EXPECT_GT(accepted, 0);  // the sweep reaches addresses, not only refusals
}

class AnswersToHostTest : public ::testing::TestWithParam<HostCheckCase> {};

TEST_P(AnswersToHostTest, Decides) {
  EXPECT_EQ(answersToHost(GetParam().host, kHostCheckNames), GetParam().answered);
}

// Case is ignored, and the port goes before one trailing dot does: "mossbox.local.:80" becomes
// "mossbox.local", which is listed. A port may be empty but not hold other characters than digits.
// A listed name covers itself only, so "a.files.example.org" is refused, while "app.localhost"
// passes without being listed. An empty host is answered, but a port or a dot alone is not.
// NulInName passes its length, 9 + 1 + 5 = 15, so that the bytes after the NUL reach the check.
INSTANTIATE_TEST_SUITE_P(
    All, AnswersToHostTest,
    ::testing::Values(
        // Addresses, typed as such: no name to rebind.
        HostCheckCase{"Ipv4", "192.168.1.5", true}, HostCheckCase{"Ipv4WithPort", "192.168.1.5:8000", true},
        HostCheckCase{"Ipv4Loopback", "127.0.0.1:8000", true}, HostCheckCase{"Ipv4TrailingDot", "10.0.0.1.", true},
        HostCheckCase{"Ipv6Loopback", "[::1]", true}, HostCheckCase{"Ipv6WithPort", "[::1]:8000", true},
        HostCheckCase{"Ipv6Full", "[fe80::1:2:3:4]:80", true},
        HostCheckCase{"Ipv6Mapped", "[::ffff:192.0.2.1]:8000", true},
        HostCheckCase{"Ipv6Unbracketed", "::1", false}, HostCheckCase{"Ipv6BracketOpen", "[::1", false},
        HostCheckCase{"Ipv6NotAnAddress", "[evil.example]:80", false},
        HostCheckCase{"Ipv6BadPort", "[::1]:http", false}, HostCheckCase{"Ipv6TextAfter", "[::1]x", false},
        HostCheckCase{"Ipv6ZoneNotTaken", "[fe80::1%25eth0]", false},
        HostCheckCase{"Ipv4FiveParts", "1.2.3.4.5", false}, HostCheckCase{"Ipv4OutOfRange", "1.2.3.256", false},
        HostCheckCase{"AddressInsideName", "127.0.0.1.nip.io", false},
        HostCheckCase{"NameEndingLikeAddress", "a.127.0.0.1", false},
        // localhost and names under it, which browsers keep on loopback.
        HostCheckCase{"Localhost", "localhost", true}, HostCheckCase{"LocalhostPort", "localhost:8000", true},
        HostCheckCase{"LocalhostCase", "LocalHost:8000", true}, HostCheckCase{"LocalhostDot", "localhost.:8000", true},
        HostCheckCase{"UnderLocalhost", "app.localhost", true}, HostCheckCase{"UnderLocalhostCase", "A.B.LOCALHOST", true},
        HostCheckCase{"DotLocalhostAlone", ".localhost", false},
        HostCheckCase{"LocalhostAsLabel", "localhost.evil.example", false},
        HostCheckCase{"EndsInLocalhostWord", "evillocalhost", false},
        HostCheckCase{"LocalhostTwoDots", "localhost..", false},
        // The machine's names and the owner's list.
        HostCheckCase{"MachineName", "mossbox", true}, HostCheckCase{"MachineNamePort", "mossbox:8000", true},
        HostCheckCase{"MachineNameCase", "MossBox:8000", true}, HostCheckCase{"MachineDotLocal", "mossbox.local", true},
        HostCheckCase{"MachineNameTrailingDot", "mossbox.local.:80", true},
        HostCheckCase{"HostsFileName", "mossbox.example.lan", true},
        HostCheckCase{"OwnersName", "files.example.org:8080", true},
        HostCheckCase{"OwnersNameCase", "FILES.Example.ORG", true},
        HostCheckCase{"SubdomainOfOwnersName", "a.files.example.org", false},
        HostCheckCase{"PrefixOfName", "mossbo", false}, HostCheckCase{"NameWithSuffix", "mossboxx", false},
        // Foreign names: a rebound page's own name.
        HostCheckCase{"Foreign", "rebind.attacker.example", false},
        HostCheckCase{"ForeignPort", "rebind.attacker.example:8000", false},
        HostCheckCase{"ForeignTrailingDot", "evil.example.", false},
        // Values that are no host.
        HostCheckCase{"EmptyHost", "", true}, HostCheckCase{"PortOnly", ":8000", false},
        HostCheckCase{"DotOnly", ".", false}, HostCheckCase{"PortNotDigits", "localhost:80x", false},
        HostCheckCase{"EmptyPort", "localhost:", true}, HostCheckCase{"TwoPorts", "localhost:80:81", false},
        HostCheckCase{"NulInName", std::string("localhost\0.evil", 15), false},
        HostCheckCase{"UserInfo", "localhost@evil.example", false}),
    [](const auto& p) { return std::string(p.param.name); });

struct HostNameFormCase {
  std::string_view name, given, want;
};

class NormalHostNameTest : public ::testing::TestWithParam<HostNameFormCase> {};

TEST_P(NormalHostNameTest, Normalises) { EXPECT_EQ(normalHostName(GetParam().given), GetParam().want); }

// Spellings of one name must come out equal, because the list and the check compare normalised
// text. A lone dot leaves nothing, and the colons inside brackets are not taken for the start of a
// port: "[::1]:80" loses only ":80".
INSTANTIATE_TEST_SUITE_P(All, NormalHostNameTest,
                         ::testing::Values(HostNameFormCase{"Plain", "files", "files"},
                                           HostNameFormCase{"Case", "Files.Example", "files.example"},
                                           HostNameFormCase{"Port", "files:8000", "files"},
                                           HostNameFormCase{"TrailingDot", "files.example.", "files.example"},
                                           HostNameFormCase{"Blanks", " \tfiles ", "files"},
                                           HostNameFormCase{"Empty", "", ""}, HostNameFormCase{"Dot", ".", ""},
                                           HostNameFormCase{"Bracketed", "[::1]:80", "[::1]"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HostsFileNamesTest, KeepsNamesOfTheMachinesOwnAddresses) {
  const std::string hosts =
      "# comment line 10.1.1.1 nope\n"
      "127.0.0.1\tlocalhost\n"
      "127.0.1.1  MossBox.example.lan mossbox   # the machine\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "ff02::1 ip6-allnodes\n"
      "0.0.0.0 blocked.example\n"
      "10.0.0.7 nas.example.lan\n"
      "192.168.1.5 files.example.lan\r\n"
      "fe80:0:0::5 linklocal.example\n"
      "bogus-address named\n"
      "192.168.1.5\n"
      "   \n"
      "172.17.0.2 container-id";
  // The file writes "fe80:0:0::5" where the argument has "fe80::5", so addresses must be compared
  // by value and not by spelling.
  const std::vector<std::string> got = hostsFileNames(hosts, {"192.168.1.5", "fe80::5", "172.17.0.2"});
  const std::vector<std::string> want = {"localhost",          "mossbox.example.lan", "mossbox",     "localhost",
                                         "ip6-localhost",      "ip6-loopback",        "files.example.lan",
                                         "linklocal.example", "container-id"};
  EXPECT_EQ(got, want);
}

TEST(HostsFileNamesTest, NoAddressesOfItsOwnLeavesLoopbackNames) {
  EXPECT_EQ(hostsFileNames("10.0.0.7 nas\n127.0.0.53 resolver\n", {}), std::vector<std::string>{"resolver"});
  EXPECT_TRUE(hostsFileNames("", {"10.0.0.7"}).empty());
}

TEST(MakeHostNamesTest, GathersNormalisesAndListsOnce) {
  const HostNames got = makeHostNames("MossBox", "127.0.1.1 mossbox.example.lan mossbox\n10.9.9.9 other\n", {},
                                      " Files.Example.org:8000, ,extra.,mossbox,");
  const HostNames want{{"extra", "files.example.org", "mossbox", "mossbox.example.lan", "mossbox.local"}};
  EXPECT_EQ(got, want);
}

TEST(MakeHostNamesTest, MachineNameAlreadyLocalAndNoneAtAll) {
  // A name that already ends in ".local" must not get the suffix again, and an empty machine name
  // must not leave a bare ".local" behind.
  EXPECT_EQ(makeHostNames("box.local", "", {}, ""), HostNames{{"box.local"}});
  EXPECT_EQ(makeHostNames("", "", {}, ""), HostNames{});
}

TEST(MakeHostNamesTest, OwnersListDecidesWithTheCheck) {
  // With no machine name and no hosts text, only the owner's list can make the check say yes. Its
  // port is dropped, so the entry with 9000 also answers for 8000.
  const HostNames names = makeHostNames("", "", {}, "a.example,B.EXAMPLE:9000");
  EXPECT_TRUE(answersToHost("b.example:8000", names));
  EXPECT_TRUE(answersToHost("A.Example.", names));
  EXPECT_FALSE(answersToHost("c.example", names));
}

TEST(ReadHostNamesTest, HoldsTheMachinesNameAndTheOwnersList) {
  char machine[256] = {};
  // gethostname may leave a cut name without its NUL; one byte is held back from the zeroed
  // buffer, so the text always ends.
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  const HostNames names = readHostNames("owner.example");
  EXPECT_TRUE(answersToHost(machine, names)) << machine;
  EXPECT_TRUE(answersToHost(std::string(machine) + ".local:8000", names)) << machine;
  EXPECT_TRUE(answersToHost("owner.example", names));
  EXPECT_FALSE(answersToHost("rebind.attacker.example", names));
}

}  // namespace
}  // namespace mossgate::server
