// The submission ring's read and send: the bytes leave behind the head, in
// one submission with the turn's others, made only when the loop turns; a
// file that falls short sends nothing, and a full socket takes what it can;
// a loop that goes with operations queued takes their handlers with it.
// Each test uses the ring on a thread of its own, as a loop does: the
// kernel interrupts the waits of a thread that used a ring when it ends.
#include "http/submission_ring.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mossgate::http {
namespace {

using Local = asio::local::stream_protocol;

// A file of the given bytes, open for reading; gone with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/mossgate-ring-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct RingPair {
  explicit RingPair(asio::io_context& ioc) : near(ioc), far(ioc) {
    asio::local::connect_pair(near, far);
    near.non_blocking(true);
    far.non_blocking(true);
  }
  // What the far end has been sent so far.
  std::string received() {
    std::string out;
    char scratch[4096];
    error_code ec;
    for (;;) {
      const std::size_t n = far.read_some(asio::buffer(scratch), ec);
      if (ec) break;
      out.append(scratch, n);
    }
    return out;
  }
  Local::socket near;
  Local::socket far;
};

// Runs body on a thread of its own, with the ring of ioc open.
void onRingThread(asio::io_context& ioc, const std::function<void(SubmissionRing&)>& body) {
  std::thread([&] {
    SubmissionRing& ring = SubmissionRing::of(ioc.get_executor());
    ring.open();
    if (ring.available()) body(ring);
    else ADD_FAILURE() << "the kernel gives no io_uring";
    ring.close();
  }).join();
}

class SubmissionRingTest : public ::testing::Test {
 protected:
  // Starts a read of size bytes of file and its send behind head; outcome
  // holds what it came to once its handler ran.
  void start(const TempFile& file, std::size_t size, RingPair& pair, const std::string& head,
             std::optional<ReadAndSent>& outcome) {
    bodies.push_back(std::make_unique<std::vector<char>>(size));
    ring.asyncReadAndSend(file.fd(), 0, {bodies.back()->data(), size}, pair.near.native_handle(), head,
                          ioc.get_executor(), [&outcome](ReadAndSent r) { outcome = r; });
  }
  void settle() {
    ioc.restart();
    ioc.poll();
  }
  // Runs the loop until the receive has ended, or a second has passed.
  template <typename Outcome>
  void runUntil(const Outcome& outcome) {
    ioc.restart();
    for (int i = 0; i < 1000 && !outcome; ++i) ioc.run_one_for(std::chrono::milliseconds(1));
  }
  void receive(RingPair& pair, SubmissionRing::Receive& entry, std::optional<Received>& outcome) {
    outcome.reset();
    ring.asyncReceive(entry, pair.near.native_handle(), ioc.get_executor(),
                      [&outcome](Received r) { outcome = r; });
  }

  asio::io_context ioc;
  SubmissionRing& ring = SubmissionRing::of(ioc.get_executor());
  std::vector<std::unique_ptr<std::vector<char>>> bodies;
};

TEST_F(SubmissionRingTest, TheTurnsRepliesLeaveWhenTheLoopTurnsEachBehindItsHead) {
  onRingThread(ioc, [&](SubmissionRing&) {
    const TempFile file("the body of a small file");
    RingPair a(ioc), b(ioc), c(ioc);
    const std::string headA = "HEAD A\r\n\r\n", headB = "HEAD B\r\n\r\n", headC = "";
    std::optional<ReadAndSent> outA, outB, outC;
    start(file, 24, a, headA, outA);
    start(file, 8, b, headB, outB);
    start(file, 24, c, headC, outC);
    // Nothing is submitted while the turn that queued them goes on.
    EXPECT_FALSE(outA || outB || outC);
    EXPECT_EQ(a.received(), "");
    settle();
    ASSERT_TRUE(outA && outB && outC);
    EXPECT_EQ(outA->read, 24);
    EXPECT_EQ(outA->sent, static_cast<int>(headA.size() + 24));
    EXPECT_EQ(a.received(), headA + "the body of a small file");
    EXPECT_EQ(outB->read, 8);
    EXPECT_EQ(b.received(), headB + "the body");
    EXPECT_EQ(outC->sent, 24);
    EXPECT_EQ(c.received(), "the body of a small file");
  });
}

TEST_F(SubmissionRingTest, AFileThatFallsShortSendsNothing) {
  onRingThread(ioc, [&](SubmissionRing&) {
    const TempFile file("short");
    RingPair pair(ioc);
    std::optional<ReadAndSent> out;
    start(file, 100, pair, "HEAD\r\n\r\n", out);
    settle();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->read, 5);
    EXPECT_EQ(out->sent, -ECANCELED);
    EXPECT_EQ(pair.received(), "");
  });
}

TEST_F(SubmissionRingTest, AFullSocketTakesWhatItCanAndTheSendDoesNotWait) {
  onRingThread(ioc, [&](SubmissionRing&) {
    const std::string body(64 * 1024, 'b');
    const TempFile file(body);
    RingPair pair(ioc);
    // Fill the socket until it takes nothing more.
    const std::string filler(64 * 1024, 'f');
    std::size_t filled = 0;
    for (;;) {
      const ssize_t n = ::send(pair.near.native_handle(), filler.data(), filler.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    std::optional<ReadAndSent> out;
    start(file, body.size(), pair, "HEAD\r\n\r\n", out);
    settle();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->read, static_cast<int>(body.size()));
    EXPECT_TRUE(out->sent == -EAGAIN || (out->sent >= 0 && out->sent < static_cast<int>(body.size() + 8)))
        << out->sent;
    EXPECT_EQ(pair.received().size(), filled + static_cast<std::size_t>(std::max(out->sent, 0)));
  });
}

TEST_F(SubmissionRingTest, AReceiveEndsWhenBytesComeWhenCancelledAndWhenTheClientCloses) {
  onRingThread(ioc, [&](SubmissionRing&) {
    RingPair pair(ioc);
    SubmissionRing::Receive entry;
    std::optional<Received> out;
    receive(pair, entry, out);
    settle();
    EXPECT_FALSE(out) << "ended before any byte came";
    ASSERT_EQ(::send(pair.far.native_handle(), "GET /", 5, 0), 5);
    runUntil(out);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 5);
    EXPECT_EQ(out->bytes(), "GET /");
    ring.giveBack(*out);

    receive(pair, entry, out);
    settle();
    ring.cancel(entry);
    runUntil(out);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, -ECANCELED);
    EXPECT_EQ(out->buffer, Received::kNoBuffer);

    receive(pair, entry, out);
    settle();
    pair.far.close();
    runUntil(out);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 0);
  });
}

TEST_F(SubmissionRingTest, ReceiveBuffersComeBackAndAreNotOverwrittenWhileHeld) {
  onRingThread(ioc, [&](SubmissionRing&) {
    RingPair pair(ioc);
    SubmissionRing::Receive entry;
    std::optional<Received> out, held;
    // Far more receives than the loop has buffers, each given back.
    for (int i = 0; i < 300; ++i) {
      receive(pair, entry, out);
      ASSERT_EQ(::send(pair.far.native_handle(), "x", 1, 0), 1);
      runUntil(out);
      ASSERT_TRUE(out) << "round " << i;
      ASSERT_EQ(out->result, 1) << "round " << i;
      if (i == 0) held = out;  // kept to the end
      else ring.giveBack(*out);
    }
    EXPECT_EQ(held->bytes(), "x");
    ASSERT_EQ(::send(pair.far.native_handle(), "y", 1, 0), 1);
    receive(pair, entry, out);
    runUntil(out);
    ASSERT_TRUE(out);
    EXPECT_NE(out->buffer, held->buffer);
    EXPECT_EQ(held->bytes(), "x");
    ring.giveBack(*held);
    ring.giveBack(*out);
  });
}

TEST_F(SubmissionRingTest, ReceivesThatComeTogetherBeginEightAtATime) {
  onRingThread(ioc, [&](SubmissionRing&) {
    constexpr int kClients = 40;
    std::vector<std::unique_ptr<RingPair>> pairs;
    std::vector<std::unique_ptr<SubmissionRing::Receive>> entries;
    std::vector<std::optional<Received>> outs(kClients);
    for (int i = 0; i < kClients; ++i) {
      pairs.push_back(std::make_unique<RingPair>(ioc));
      entries.push_back(std::make_unique<SubmissionRing::Receive>());
      receive(*pairs.back(), *entries.back(), outs[static_cast<std::size_t>(i)]);
    }
    settle();
    for (auto& pair : pairs) ASSERT_EQ(::send(pair->far.native_handle(), "x", 1, 0), 1);
    const auto ended = [&] { return std::count_if(outs.begin(), outs.end(), [](const auto& o) { return o.has_value(); }); };
    // The handler that collects them begins a batch, and leaves the rest
    // for after the submission of that batch's replies.
    ioc.restart();
    for (int i = 0; i < 1000 && ended() == 0; ++i) ioc.run_one_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ended(), 8);
    ioc.restart();
    for (int i = 0; i < 1000 && ended() < kClients; ++i) ioc.run_one_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ended(), kClients);
    for (auto& out : outs)
      if (out) ring.giveBack(*out);
  });
}

TEST(SubmissionRingLifetime, ALoopThatGoesTakesTheQueuedOperationsWithIt) {
  const TempFile file("bytes");
  std::vector<char> into(5);
  std::weak_ptr<bool> held;
  {
    asio::io_context ioc;
    Local::socket near(ioc), far(ioc);
    asio::local::connect_pair(near, far);
    near.non_blocking(true);
    onRingThread(ioc, [&](SubmissionRing& ring) {
      auto ran = std::make_shared<bool>(false);
      held = ran;
      ring.asyncReadAndSend(file.fd(), 0, {into.data(), into.size()}, near.native_handle(), "", ioc.get_executor(),
                            [ran = std::move(ran)](ReadAndSent) { *ran = true; });
    });
    EXPECT_FALSE(held.expired()) << "the handler went with the ring, before the loop";
  }
  // The handler went with the loop, unrun.
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace mossgate::http
