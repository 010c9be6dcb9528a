#include "http/submission_ring.h"

#include <liburing.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

namespace mossgate::http {

namespace {

// Two entries per reply and one per receive: room for every reply of a turn
// that finds its connection's bytes at once; more only make a submission
// early.
constexpr unsigned kEntries = 256;

// Which entry of an operation a completion is for rides in the low bits of
// its pointer. A cancel's own completion carries none.
constexpr std::uint64_t kRead = 0, kSend = 1, kReceive = 2, kWhich = 3;

// The loop's receive buffers: enough for a turn's receives, each the size
// of a request head from a browser. A head that does not fit is read on by
// the connection; a receive that finds none left waits as the poller's.
constexpr unsigned kReceiveBuffers = 64;
constexpr int kReceiveGroup = 0;
constexpr std::size_t kReceiveRingBytes = kReceiveBuffers * sizeof(io_uring_buf);
constexpr std::size_t kReceiveMemory = kReceiveRingBytes + kReceiveBuffers * SubmissionRing::kReceiveBytes;

// The requests that begin between two submissions, at most.
constexpr unsigned kBatch = 8;

// An entry of the ring, submitting what is queued when the queue is full.
io_uring_sqe* freeEntry(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe) return sqe;
  io_uring_submit(&ring);  // its completions wait for the next reap
  return io_uring_get_sqe(&ring);
}

std::uint64_t dataOf(const detail::RingOp* op, std::uint64_t which) {
  return reinterpret_cast<std::uintptr_t>(op) | which;
}

}  // namespace

asio::execution_context::id SubmissionRing::id;

struct SubmissionRing::Ring {
  io_uring ring{};
  io_uring_buf_ring* receiveRing = nullptr;  // what the kernel takes receive buffers from
};

SubmissionRing::Task::Task(SubmissionRing& owner, void (SubmissionRing::*job)())
    : scheduler_operation(&Task::run), owner_(owner), job_(job) {}

void SubmissionRing::Task::run(void* scheduler, asio::detail::scheduler_operation* base, const error_code&,
                               std::size_t) {
  auto* task = static_cast<Task*>(base);
  if (scheduler) (task->owner_.*task->job_)();
}

void SubmissionRing::post(Task& task, bool& due) {
  if (due) return;
  due = true;
  scheduler_.post_immediate_completion(&task, false);
}

SubmissionRing::SubmissionRing(asio::execution_context& context)
    : asio::execution_context::service(context), scheduler_(asio::use_service<asio::detail::scheduler>(context)) {}

SubmissionRing::~SubmissionRing() = default;

void SubmissionRing::open() {
  if (ring_) return;
  auto ring = std::make_unique<Ring>();
  // Made by a thread of its own, which ends at once: the kernel counts the
  // thread that makes a ring among those it interrupts at the ring's end.
  int made = -1;
  std::thread([&] {
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN;  // completions are collected, never signalled
    made = io_uring_queue_init_params(kEntries, &ring->ring, &params);
  }).join();
  if (made != 0) return;
  ring_ = std::move(ring);
  watch_.emplace(static_cast<asio::io_context&>(context()), ring_->ring.ring_fd);

  // The buffers take memory only where the kernel has written into them.
  void* memory = ::mmap(nullptr, kReceiveMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
  reg.ring_entries = kReceiveBuffers;
  reg.bgid = kReceiveGroup;
  if (io_uring_register_buf_ring(&ring_->ring, &reg, 0) != 0) {
    ::munmap(memory, kReceiveMemory);
    return;
  }
  ring_->receiveRing = static_cast<io_uring_buf_ring*>(memory);
  io_uring_buf_ring_init(ring_->receiveRing);
  receiveBuffers_ = static_cast<char*>(memory) + kReceiveRingBytes;
  const int mask = io_uring_buf_ring_mask(kReceiveBuffers);
  for (unsigned i = 0; i < kReceiveBuffers; ++i)
    io_uring_buf_ring_add(ring_->receiveRing, receiveBuffers_ + i * kReceiveBytes, kReceiveBytes,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  io_uring_buf_ring_advance(ring_->receiveRing, kReceiveBuffers);
}

void SubmissionRing::close() {
  if (!ring_) return;
  error_code ignored;
  watch_->cancel(ignored);
  io_uring& ring = ring_->ring;
  // Nothing may go while the kernel can still write into it: every entry is
  // submitted, what waits is cancelled, and all are waited for. Their
  // handlers go with the loop.
  if (inFlight_ > 0) {
    io_uring_sqe* cancel = freeEntry(ring);
    io_uring_prep_cancel64(cancel, 0, IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(cancel, 0);
    io_uring_submit(&ring);
  }
  while (inFlight_ > 0) {
    io_uring_cqe* cqe = nullptr;
    const int ec = io_uring_wait_cqe(&ring, &cqe);
    if (ec == -EINTR) continue;
    if (ec < 0) break;
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    const int result = cqe->res;
    const unsigned flags = cqe->flags;
    io_uring_cqe_seen(&ring, cqe);
    if (data != 0 && completed(data, result, flags)) finished_.push(reinterpret_cast<detail::RingOp*>(data & ~kWhich));
  }
  while (asio::detail::scheduler_operation* op = received_.front()) {
    received_.pop();
    finished_.push(op);
  }
  watch_->release();  // the ring closes its own descriptor
  watch_.reset();
  io_uring_queue_exit(&ring);
  if (ring_->receiveRing) ::munmap(ring_->receiveRing, kReceiveMemory);
  receiveBuffers_ = nullptr;
  ring_.reset();
}

SubmissionRing& SubmissionRing::of(const asio::any_io_executor& executor) {
  return asio::use_service<SubmissionRing>(asio::query(executor, asio::execution::context));
}

void SubmissionRing::start(detail::ReadSendOp* op) {
  scheduler_.work_started();
  ++inFlight_;
  const bool reads = op->file >= 0;
  op->due = reads ? 2 : 1;
  op->message.msg_iov = op->parts;
  op->message.msg_iovlen = 2;
  io_uring& ring = ring_->ring;
  if (reads) {
    if (io_uring_sq_space_left(&ring) < 2) io_uring_submit(&ring);  // the pair goes in one submission
    io_uring_sqe* read = io_uring_get_sqe(&ring);
    io_uring_prep_read(read, op->file, op->into.data(), static_cast<unsigned>(op->into.size()),
                       static_cast<std::uint64_t>(op->offset));
    read->rw_flags = RWF_NOWAIT;
    read->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(read, dataOf(op, kRead));
  }
  io_uring_sqe* send = freeEntry(ring);
  io_uring_prep_sendmsg(send, op->socket, &op->message, MSG_DONTWAIT | MSG_NOSIGNAL);
  io_uring_sqe_set_data64(send, dataOf(op, kSend));
  flushLater();
}

void SubmissionRing::startReceive(Receive& entry, int socket, detail::ReceiveOp* op) {
  scheduler_.work_started();
  ++inFlight_;
  op->due = 1;
  op->entry = &entry.op_;
  entry.op_ = op;
  io_uring_sqe* receive = freeEntry(ring_->ring);
  io_uring_prep_recv(receive, socket, nullptr, kReceiveBytes, 0);
  receive->flags |= IOSQE_BUFFER_SELECT;
  receive->buf_group = kReceiveGroup;
  io_uring_sqe_set_data64(receive, dataOf(op, kReceive));
  flushLater();
}

void SubmissionRing::cancel(Receive& entry) {
  detail::ReceiveOp* op = entry.op_;
  if (!op || op->cancelled) return;
  op->cancelled = true;
  io_uring_sqe* cancel = freeEntry(ring_->ring);
  io_uring_prep_cancel64(cancel, dataOf(op, kReceive), 0);
  io_uring_sqe_set_data64(cancel, 0);
  flushLater();
}

void SubmissionRing::giveBack(const Received& received) {
  if (received.buffer == Received::kNoBuffer) return;
  io_uring_buf_ring_add(ring_->receiveRing, receiveBuffers_ + received.buffer * kReceiveBytes, kReceiveBytes,
                        static_cast<unsigned short>(received.buffer), io_uring_buf_ring_mask(kReceiveBuffers), 0);
  io_uring_buf_ring_advance(ring_->receiveRing, 1);
}

void SubmissionRing::flushLater() { post(flush_, flushDue_); }

void SubmissionRing::flush() {
  flushDue_ = false;
  if (!ring_) return;
  for (;;) {
    if (io_uring_submit(&ring_->ring) != -EINTR) break;
  }
  reap();
  if (inFlight_ > 0 && !watching_) watch();
}

bool SubmissionRing::completed(std::uint64_t data, int result, unsigned flags) {
  auto* op = reinterpret_cast<detail::RingOp*>(data & ~kWhich);
  switch (data & kWhich) {
    case kRead:
      static_cast<detail::ReadSendOp*>(op)->result.read = result;
      break;
    case kSend:
      static_cast<detail::ReadSendOp*>(op)->result.sent = result;
      break;
    default: {
      auto* receive = static_cast<detail::ReceiveOp*>(op);
      receive->result.result = result;
      if ((flags & IORING_CQE_F_BUFFER) != 0) {
        receive->result.buffer = flags >> IORING_CQE_BUFFER_SHIFT;
        receive->result.data = receiveBuffers_ + receive->result.buffer * kReceiveBytes;
        if (result <= 0) {
          giveBack(receive->result);
          receive->result.buffer = Received::kNoBuffer;
        }
      }
      *receive->entry = nullptr;
      break;
    }
  }
  if (--op->due > 0) return false;
  --inFlight_;
  return true;
}

void SubmissionRing::reap() {
  asio::detail::op_queue<asio::detail::scheduler_operation> ready;
  io_uring& ring = ring_->ring;
  io_uring_cqe* cqe = nullptr;
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    ++seen;
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    if (data != 0 && completed(data, cqe->res, cqe->flags)) {
      auto* op = reinterpret_cast<detail::RingOp*>(data & ~kWhich);
      if ((data & kWhich) == kReceive) received_.push(op);
      else ready.push(op);
    }
  }
  io_uring_cq_advance(&ring, seen);
  detail::completeNow(scheduler_, ready);
  resumeReceived();
}

void SubmissionRing::resumeLater() {
  resumeDue_ = false;
  resumeReceived();
}

void SubmissionRing::resumeReceived() {
  // The rest after the submission of this batch's replies (or after a
  // handler that throws).
  struct Rest {
    SubmissionRing& ring;
    ~Rest() {
      if (ring.received_.front()) ring.post(ring.resume_, ring.resumeDue_);
    }
  } rest{*this};
  for (unsigned n = 0; n < kBatch; ++n) {
    asio::detail::scheduler_operation* op = received_.front();
    if (!op) return;
    received_.pop();
    op->complete(&scheduler_, error_code(), 0);
    scheduler_.work_finished();
  }
}

void SubmissionRing::watch() {
  // Completions that came after the submission (a read the kernel finished
  // later) are told by the ring's descriptor.
  watching_ = true;
  watch_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    watching_ = false;
    if (ec) return;
    reap();
    if (inFlight_ > 0) watch();
  });
}

void SubmissionRing::shutdown() {
  // A loop that never ran on a thread of its own closes here.
  close();
  while (asio::detail::scheduler_operation* op = finished_.front()) {
    finished_.pop();
    op->destroy();
  }
}

}  // namespace mossgate::http
