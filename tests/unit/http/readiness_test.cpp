// The readiness poller's waits: a wait ends when bytes come, at once for
// bytes that came before it (before the socket's first wait, or reported
// while nothing waited), not for bytes the connection's own read has since
// found gone; cancelling ends it as aborted, and a loop that goes first takes
// the wait's handler with it.
#include "http/readiness.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>

namespace mossgate::http {
namespace {

using Local = asio::local::stream_protocol;

// One connection's socket (near) and its client's end (far).
struct ReadinessPair {
  explicit ReadinessPair(asio::io_context& ioc) : near(ioc), far(ioc) { asio::local::connect_pair(near, far); }
  Local::socket near;
  Local::socket far;
  ReadinessPoller::Entry entry;
  std::optional<error_code> outcome;  // of the last wait, once it ended

  void wait(ReadinessPoller& poller) {
    outcome.reset();
    poller.asyncReadable(entry, near, [this](const error_code& ec) { outcome = ec; });
  }
  void send(std::size_t bytes) { asio::write(far, asio::buffer(std::string(bytes, 'x'))); }
  // Reads what the socket holds, as a connection's own read that found it
  // empty.
  void drain() {
    char scratch[256];
    error_code ec;
    near.non_blocking(true);
    while (near.read_some(asio::buffer(scratch), ec) > 0) {
    }
    entry.readEmpty();
  }
};

class ReadinessPollerTest : public ::testing::Test {
 protected:
  // Runs what is ready now, and what that makes ready, without blocking.
  void settle() {
    ioc.restart();
    ioc.poll();
  }

  asio::io_context ioc;
  ReadinessPoller& poller = ReadinessPoller::of(ioc.get_executor());
};

TEST_F(ReadinessPollerTest, AWaitEndsWhenBytesComeAndNotBefore) {
  ReadinessPair p(ioc);
  p.wait(poller);
  settle();
  EXPECT_FALSE(p.outcome);
  p.send(1);
  settle();
  ASSERT_TRUE(p.outcome);
  EXPECT_FALSE(*p.outcome);

  // Read empty: the next wait is for new bytes again.
  p.drain();
  p.wait(poller);
  settle();
  EXPECT_FALSE(p.outcome);
  p.send(3);
  settle();
  ASSERT_TRUE(p.outcome);
  EXPECT_FALSE(*p.outcome);
  poller.cancel(p.entry);
}

TEST_F(ReadinessPollerTest, BytesThatCameBeforeTheFirstWaitEndItAtOnce) {
  ReadinessPair p(ioc);
  p.send(10);
  p.wait(poller);
  settle();
  ASSERT_TRUE(p.outcome);
  EXPECT_FALSE(*p.outcome);
}

TEST_F(ReadinessPollerTest, AReportThatFoundNoWaitEndsTheNextWaitAtOnce) {
  // a waits; b has joined but does not wait when bytes come to both, so its
  // report is collected with a's.
  ReadinessPair a(ioc), b(ioc);
  b.wait(poller);
  settle();
  poller.cancel(b.entry);
  settle();
  ASSERT_TRUE(b.outcome);
  EXPECT_EQ(*b.outcome, asio::error::operation_aborted);

  a.wait(poller);
  b.send(5);
  a.send(5);
  settle();
  ASSERT_TRUE(a.outcome);
  b.wait(poller);
  settle();
  ASSERT_TRUE(b.outcome);
  EXPECT_FALSE(*b.outcome);

  // A read that left bytes (it filled its room: no readEmpty) keeps that.
  b.wait(poller);
  settle();
  EXPECT_TRUE(b.outcome);
  // Once read empty, b waits for new bytes.
  b.drain();
  b.wait(poller);
  settle();
  EXPECT_FALSE(b.outcome);
  poller.cancel(b.entry);
}

TEST_F(ReadinessPollerTest, ManyWaitsEndTogetherAndOnlyTheirOwn) {
  // More sockets than one collection of reports takes.
  std::vector<std::unique_ptr<ReadinessPair>> pairs;
  for (int i = 0; i < 150; ++i) pairs.push_back(std::make_unique<ReadinessPair>(ioc));
  for (auto& p : pairs) p->wait(poller);
  settle();
  for (std::size_t i = 0; i < pairs.size(); i += 2) pairs[i]->send(1);
  settle();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i]->outcome.has_value(), i % 2 == 0) << i;
    if (pairs[i]->outcome) {
      EXPECT_FALSE(*pairs[i]->outcome) << i;
    }
  }
  for (auto& p : pairs) poller.cancel(p->entry);
}

TEST_F(ReadinessPollerTest, TheClientsEndEndsAWait) {
  ReadinessPair p(ioc);
  p.wait(poller);
  settle();
  p.far.close();
  settle();
  ASSERT_TRUE(p.outcome);
  EXPECT_FALSE(*p.outcome);
}

TEST(ReadinessPollerLoop, ALoopThatGoesFirstTakesTheWaitsHandlerWithIt) {
  std::weak_ptr<ReadinessPair> watch;
  {
    asio::io_context ioc;
    // The handler owns the waiting socket, as a connection's wait owns its
    // connection.
    auto p = std::make_shared<ReadinessPair>(ioc);
    watch = p;
    ReadinessPair& pair = *p;
    ReadinessPoller::of(ioc.get_executor()).asyncReadable(pair.entry, pair.near, [held = std::move(p)](const error_code&) {
      ADD_FAILURE() << "a wait's handler ran after its loop stopped";
    });
    ioc.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace mossgate::http
