// The keep-alive decision as a table: request version and Connection field,
// what became of the request body, the reply's own Connection field, and
// failure -> the connection stays open or closes.
#include <gtest/gtest.h>

#include "http/connection_reuse.h"
#include "support/case_printer.h"

namespace mossgate::http {
namespace {

using ::mossgate::testing::PrintTo;

// Calls keepsConnection with one row of inputs at a time and compares its answer with the row's
// last field. The version sets the starting point: 11 keeps the connection unless the request
// lists close, while 10 closes it unless the request lists keep-alive. On top of that, the rows
// that stay open all have a body that was Read, a reply without its own close, and no failure. A
// second table tests hasToken, the search for one item in a comma-separated list.
struct ReuseCase {
  std::string_view name;
  unsigned version;
  std::string_view connection;
  BodyLeft left;
  bool replyClose;
  bool failed;
  bool keeps;
};

class KeepsConnectionTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(KeepsConnectionTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(keepsConnection({c.version, c.connection}, c.left, c.replyClose, c.failed), c.keeps);
}

// The name function returns a std::string because gtest requires one, and it accepts just letters,
// digits and underscores there. A new row therefore needs a unique name without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    All, KeepsConnectionTest,
    ::testing::Values(
        ReuseCase{"Http11Default", 11, "", BodyLeft::Read, false, false, true},
        ReuseCase{"Http11Declared", 11, "", BodyLeft::Read, false, false, true},
        ReuseCase{"Http11Close", 11, "close", BodyLeft::Read, false, false, false},
        ReuseCase{"Http11CloseAnyCaseInList", 11, "foo, ClOsE ", BodyLeft::Read, false, false, false},
        ReuseCase{"Http11KeepAliveAndClose", 11, "keep-alive,close", BodyLeft::Read, false, false,
                  false},
        ReuseCase{"Http11TokenOnlyPrefix", 11, "closed", BodyLeft::Read, false, false, true},
        ReuseCase{"Http10Default", 10, "", BodyLeft::Read, false, false, false},
        ReuseCase{"Http10KeepAlive", 10, "Keep-Alive", BodyLeft::Read, false, false, true},
        ReuseCase{"Http10KeepAliveInList", 10, "te, keep-alive", BodyLeft::Read, false, false, true},
        ReuseCase{"BodyUnread", 11, "", BodyLeft::Unread, false, false, false},
        ReuseCase{"BodyMalformed", 11, "", BodyLeft::Malformed, false, false, false},
        ReuseCase{"BodyBroken", 10, "keep-alive", BodyLeft::Broken, false, false, false},
        ReuseCase{"ReplySaysClose", 11, "", BodyLeft::Read, true, false, false},
        ReuseCase{"SendFailed", 11, "", BodyLeft::Read, false, true, false},
        ReuseCase{"Http10ReplySaysClose", 10, "keep-alive", BodyLeft::Read, true, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

struct TokenCase {
  std::string_view list, token;
  bool found;
};

// Items are split at commas, blanks and tabs around them are dropped, and an empty item as in
// "a,,b, close" does not end the search. The whole item must match, so "closer" does not contain
// close, and "clo se" shows that a blank inside an item is kept.
TEST(HasToken, FindsWholeItemsWithoutCase) {
  for (const TokenCase& c : {TokenCase{"close", "close", true}, TokenCase{" \tClose\t ", "close", true},
                             TokenCase{"a,,b, close", "close", true}, TokenCase{"closer", "close", false},
                             TokenCase{"", "close", false}, TokenCase{"clo se", "close", false},
                             TokenCase{"Connection", "connection", true}})
    EXPECT_EQ(hasToken(c.list, c.token), c.found) << c.list;
}

}  // namespace
}  // namespace mossgate::http
