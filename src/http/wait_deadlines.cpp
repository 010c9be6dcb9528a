#include "http/wait_deadlines.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace mossgate::http {

asio::execution_context::id WaitDeadlines::id;

WaitDeadlines& WaitDeadlines::of(const asio::any_io_executor& executor) {
  return asio::use_service<WaitDeadlines>(asio::query(executor, asio::execution::context));
}

void WaitDeadlines::watch(Entry& e, List list, const asio::any_io_executor& executor) {
  if (e.watched()) unwatch(e);
  Chain& chain = chainOf(list);
  // From the end back to the first entry that expires no later.
  Entry* before = chain.last;
  while (before && before->deadline > e.deadline) before = before->prev_;
  e.list_ = list;
  e.prev_ = before;
  e.next_ = before ? before->next_ : chain.first;
  if (e.next_) e.next_->prev_ = &e;
  else chain.last = &e;
  if (before) before->next_ = &e;
  else chain.first = &e;
  if (!timer_) timer_.emplace(executor);
  if (e.deadline < armed_) arm(e.deadline);
}

void WaitDeadlines::unwatch(Entry& e) {
  if (!e.watched()) return;
  Chain& chain = chainOf(e.list_);
  if (e.prev_) e.prev_->next_ = e.next_;
  else chain.first = e.next_;
  if (e.next_) e.next_->prev_ = e.prev_;
  else chain.last = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.list_ = List::None;
  // The timer stays armed: when it fires early it finds nothing due and
  // arms for the next deadline.
}

void WaitDeadlines::arm(Clock::time_point t) {
  armed_ = t;
  timer_->expires_at(t);  // a wait armed earlier completes as cancelled
  timer_->async_wait([this, t](const error_code& ec) {
    if (ec || armed_ != t) return;
    armed_ = Clock::time_point::max();
    sweep();
  });
}

void WaitDeadlines::sweep() {
  // The earliest of the lists' firsts each time: a timer that fires late
  // finds entries of several lists due, and they still go in the order of
  // their deadlines.
  const auto now = Clock::now();
  for (;;) {
    Entry* e = earliest();
    if (!e || e->deadline > now) break;
    unwatch(*e);
    e->expire();
  }
  if (Entry* e = earliest()) arm(e->deadline);
}

WaitDeadlines::Entry* WaitDeadlines::earliest() const {
  Entry* first = nullptr;
  for (const Chain* chain : {&idle_, &heads_, &afterReply_})
    if (chain->first && (!first || chain->first->deadline < first->deadline)) first = chain->first;
  return first;
}

void WaitDeadlines::shutdown() {
  // The parked connections go with the loop's pending operations, after
  // this: they find themselves watched no more.
  for (Chain* chain : {&idle_, &heads_, &afterReply_})
    while (chain->first) unwatch(*chain->first);
  timer_.reset();
}

}  // namespace mossgate::http
