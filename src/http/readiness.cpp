#include "http/readiness.h"

#include <sys/epoll.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace mossgate::http {

asio::execution_context::id ReadinessPoller::id;

ReadinessPoller::ReadinessPoller(asio::execution_context& context)
    : asio::execution_context::service(context), scheduler_(asio::use_service<asio::detail::scheduler>(context)) {
  set_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (set_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  watch_.emplace(static_cast<asio::io_context&>(context), set_);
}

ReadinessPoller::~ReadinessPoller() = default;

ReadinessPoller& ReadinessPoller::of(const asio::any_io_executor& executor) {
  return asio::use_service<ReadinessPoller>(asio::query(executor, asio::execution::context));
}

void ReadinessPoller::start(Entry& e, int fd, detail::ReadinessWait* op) {
  scheduler_.work_started();
  if (!e.joined_) {
    // Joining reports bytes already there, like every later arrival.
    e.unseen_ = false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &e;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event) != 0) {
      op->result = error_code(errno, asio::error::get_system_category());
      scheduler_.post_deferred_completion(op);
      return;
    }
    e.joined_ = true;
  }
  if (e.unseen_) {
    scheduler_.post_deferred_completion(op);
    return;
  }
  e.wait_ = op;
  link(e);
  if (!armed_) arm();
}

void ReadinessPoller::cancel(Entry& e) {
  detail::ReadinessWait* op = e.wait_;
  if (!op) return;
  e.wait_ = nullptr;
  unlink(e);
  op->result = asio::error::operation_aborted;
  scheduler_.post_deferred_completion(op);
}

void ReadinessPoller::link(Entry& e) {
  e.prev_ = nullptr;
  e.next_ = first_;
  if (first_) first_->prev_ = &e;
  first_ = &e;
}

void ReadinessPoller::unlink(Entry& e) {
  if (e.prev_) e.prev_->next_ = e.next_;
  else first_ = e.next_;
  if (e.next_) e.next_->prev_ = e.prev_;
  e.prev_ = e.next_ = nullptr;
}

void ReadinessPoller::arm() {
  armed_ = true;
  // The poller's re-arm reports a set that already holds reports.
  watch_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    armed_ = false;
    if (ec) return;
    collect();
  });
}

void ReadinessPoller::collect() {
  // Every report in the set, before any wait's handler runs: a handler may
  // end a connection, and its entry with it.
  asio::detail::op_queue<asio::detail::scheduler_operation> ready;
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(set_, events, 64, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      Entry& e = *static_cast<Entry*>(events[i].data.ptr);
      e.unseen_ = true;
      if (detail::ReadinessWait* op = e.wait_) {
        e.wait_ = nullptr;
        unlink(e);
        ready.push(op);
      }
    }
    if (n < 64) break;
  }
  // Their handlers run now, not at the loop's next turn, which would first
  // poll the loop's poller once more.
  detail::completeNow(scheduler_, ready);
  if (first_ && !armed_) arm();
}

void ReadinessPoller::shutdown() {
  // The waits' handlers go with the loop's other pending operations; their
  // connections close their sockets, which leaves the set.
  while (Entry* e = first_) {
    detail::ReadinessWait* op = e->wait_;
    e->wait_ = nullptr;
    unlink(*e);
    op->destroy();
  }
  watch_.reset();
}

}  // namespace mossgate::http
