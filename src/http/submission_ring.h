// A loop's io_uring, through which a small file's reply leaves: the read of
// its body and the send of head and body go in one submission with those of
// every other reply the loop's turn made, instead of two system calls each.
//
// Nothing in it waits in the kernel: the read asks for bytes already in
// memory (RWF_NOWAIT) and the send for what the socket takes at once
// (MSG_DONTWAIT), so a submission comes back with its completions, and a
// reply that needs more (a file not yet read from disk, a full socket) goes
// on by the direct calls. The send is linked to the read: a read that falls
// short cancels it.
//
// The submission is made by a handler posted when the first request of a
// turn joins, so it runs after the handlers that turn had already queued, and
// their requests join it; receives that come together begin a few at a time
// (each request holds its coroutines' frames until its reply is submitted). Its completions are run in that same handler: a
// reply that went out is followed, before anything else on the loop runs, by
// what its connection does next (it counts itself as waiting), as with a
// direct send.
//
// A kept connection's wait for its next request right after a reply is a
// receive on the ring too: it goes in the same submission as the reply, and
// its bytes come with its completion, into one of the loop's receive
// buffers (the kernel picks one only when bytes come, so a waiting
// connection holds none). Receives that complete after the submission are
// told by the ring's descriptor, which the loop's poller watches while any
// operation is in flight.
//
// An Asio service of the loop's io_context, used only on the loop's thread.
// Where the kernel gives no ring, available() is false and replies are sent
// by the direct calls; where it gives no receive buffers, receives() is
// false and connections wait through the readiness poller.
#pragma once
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "http/asio.h"
#include "http/loop_operation.h"

namespace mossgate::http {

// What a read and send came to, each as a count of bytes or a negative
// errno: -EAGAIN when the file's bytes were not in memory or the socket took
// nothing; for the send, -ECANCELED when the read fell short and it never
// began.
struct ReadAndSent {
  int read = 0;
  int sent = 0;
};

// What a receive came to: result is the count of bytes, 0 when the client
// closed, or a negative errno (-ECANCELED when cancelled, -ENOBUFS when the
// loop's receive buffers were all taken). The bytes are in one of the loop's
// buffers, until giveBack.
struct Received {
  static constexpr unsigned kNoBuffer = ~0u;
  int result = 0;
  unsigned buffer = kNoBuffer;
  const char* data = nullptr;
  std::string_view bytes() const {
    return result > 0 ? std::string_view(data, static_cast<std::size_t>(result)) : std::string_view();
  }
};

namespace detail {

// An operation in flight on the ring.
class RingOp : public asio::detail::scheduler_operation {
 public:
  int due = 0;  // completions still to come

 protected:
  explicit RingOp(func_type run) : scheduler_operation(run) {}
};

// A read and a send, or a send alone (no file): what the kernel reads while
// they are in flight.
class ReadSendOp : public RingOp {
 public:
  using Result = ReadAndSent;
  ReadAndSent result;
  int file = -1;
  std::int64_t offset = 0;
  std::span<char> into;
  int socket = -1;
  iovec parts[2]{};
  msghdr message{};

 protected:
  using RingOp::RingOp;
};

class ReceiveOp : public RingOp {
 public:
  using Result = Received;
  Received result;
  ReceiveOp** entry = nullptr;  // the waiting connection's place, cleared at the completion
  bool cancelled = false;       // a cancel is on its way

 protected:
  using RingOp::RingOp;
};

}  // namespace detail

class SubmissionRing : public asio::execution_context::service {
 public:
  using key_type = SubmissionRing;
  static asio::execution_context::id id;

  explicit SubmissionRing(asio::execution_context& context);
  ~SubmissionRing() override;
  // The service of the loop that executor runs on.
  static SubmissionRing& of(const asio::any_io_executor& executor);

  // The size of a receive buffer, and so the most bytes a receive brings.
  static constexpr std::size_t kReceiveBytes = 2048;

  // The kernel tells every thread that made or used a ring of the ring's
  // end, and interrupts what that thread is waiting for (a read with a
  // time-out fails with EINTR) to do so. So the ring is made by a thread of
  // its own, used only by the thread that runs the loop, and ended by that
  // thread once the loop has stopped (close); a ring still open when the
  // loop goes ends with it.
  void open();
  void close();

  bool available() const { return ring_ != nullptr; }
  bool receives() const { return receiveBuffers_ != nullptr; }

  // Reads into.size() bytes of file from offset into into, then sends head
  // and those bytes on socket (which must be non-blocking). Both point into
  // memory that stays while the operation is in flight. Only when available().
  template <typename Executor, typename Token>
  auto asyncReadAndSend(int file, std::int64_t offset, std::span<char> into, int socket, std::string_view head,
                        const Executor& executor, Token&& token) {
    return asio::async_initiate<Token, void(ReadAndSent)>(
        [this, file, offset, into, socket, head, &executor](auto handler) {
          using Op = detail::LoopOperation<detail::ReadSendOp, std::decay_t<decltype(handler)>, Executor>;
          Op* op = Op::make(handler, executor);
          op->file = file;
          op->offset = offset;
          op->into = into;
          op->socket = socket;
          op->parts[0] = {const_cast<char*>(head.data()), head.size()};
          op->parts[1] = {into.data(), into.size()};
          start(op);
        },
        token);
  }

  // Sends head and body on socket (non-blocking), both in memory that stays
  // while the operation is in flight: what asyncReadAndSend does with the
  // body already in memory. The result's read is the body's size.
  template <typename Executor, typename Token>
  auto asyncSend(int socket, std::string_view head, std::string_view body, const Executor& executor, Token&& token) {
    return asio::async_initiate<Token, void(ReadAndSent)>(
        [this, socket, head, body, &executor](auto handler) {
          using Op = detail::LoopOperation<detail::ReadSendOp, std::decay_t<decltype(handler)>, Executor>;
          Op* op = Op::make(handler, executor);
          op->socket = socket;
          op->parts[0] = {const_cast<char*>(head.data()), head.size()};
          op->parts[1] = {const_cast<char*>(body.data()), body.size()};
          op->result.read = static_cast<int>(body.size());
          start(op);
        },
        token);
  }

  // One connection's place for its receive, kept with the connection.
  class Receive {
   public:
    Receive() = default;
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

   private:
    friend class SubmissionRing;
    detail::ReceiveOp* op_ = nullptr;
  };

  // Receives the first bytes that come on socket, into one of the loop's
  // buffers. Only when receives().
  template <typename Executor, typename Token>
  auto asyncReceive(Receive& entry, int socket, const Executor& executor, Token&& token) {
    return asio::async_initiate<Token, void(Received)>(
        [this, &entry, socket, &executor](auto handler) {
          using Op = detail::LoopOperation<detail::ReceiveOp, std::decay_t<decltype(handler)>, Executor>;
          startReceive(entry, socket, Op::make(handler, executor));
        },
        token);
  }
  // Ends entry's receive, if it has one, with -ECANCELED (or with the bytes
  // that came first).
  void cancel(Receive& entry);
  // The buffer of a receive's bytes goes back to the loop.
  void giveBack(const Received& received);

 private:
  struct Ring;

  void shutdown() override;
  void start(detail::ReadSendOp* op);
  void startReceive(Receive& entry, int socket, detail::ReceiveOp* op);
  void flushLater();
  // Notes one completion of the operation data names; true when that was
  // its last, and it is done.
  bool completed(std::uint64_t data, int result, unsigned flags);
  void flush();
  // Runs the handlers of every operation whose completions have all come.
  void reap();
  void watch();

  // A handler of the ring's own, posted to the loop at most once at a time.
  class Task : public asio::detail::scheduler_operation {
   public:
    Task(SubmissionRing& owner, void (SubmissionRing::*job)());

   private:
    static void run(void* scheduler, asio::detail::scheduler_operation* base, const error_code&, std::size_t);
    SubmissionRing& owner_;
    void (SubmissionRing::*job_)();
  };
  void post(Task& task, bool& due);
  // Runs the handlers of up to a batch of the receives that have come, and
  // posts resume_ for the rest.
  void resumeReceived();
  void resumeLater();  // resume_'s job

  asio::detail::scheduler& scheduler_;
  Task flush_{*this, &SubmissionRing::flush};    // once per turn that queued entries
  Task resume_{*this, &SubmissionRing::resumeLater};  // while receives wait for their turn
  // Receives that have come, their requests not yet begun: a batch begins
  // at a time, so that the requests under way at once (each holding its
  // coroutines' frames until its reply's submission) stay few.
  asio::detail::op_queue<asio::detail::scheduler_operation> received_;
  std::unique_ptr<Ring> ring_;
  char* receiveBuffers_ = nullptr;  // the loop's receive buffers, given to the kernel
  std::optional<asio::posix::stream_descriptor> watch_;  // the ring, as the loop's poller sees it
  // Operations that ended with the ring, their handlers not run: they go
  // with the loop.
  asio::detail::op_queue<asio::detail::scheduler_operation> finished_;
  std::size_t inFlight_ = 0;  // operations submitted and not yet complete
  bool flushDue_ = false;
  bool resumeDue_ = false;
  bool watching_ = false;
};

}  // namespace mossgate::http
