#include "http/connection_registry.h"

#include <algorithm>

namespace mossgate::http {

ConnectionRegistry::ConnectionRegistry(std::size_t headerPoolBytes, unsigned loops)
    : waiting_(std::make_unique<Waiting[]>(std::max(loops, 1u))), loops_(std::max(loops, 1u)),
      poolBytes_(headerPoolBytes) {}

ConnectionRegistry::List& ConnectionRegistry::listOf(const ConnectionEntry& e) {
  return e.list == ConnectionEntry::List::Waiting ? waiting_[e.loop].list : heads_;
}

void ConnectionRegistry::link(List& list, ConnectionEntry& e, ConnectionEntry::List which) {
  e.list = which;
  e.prev = list.last;
  e.next = nullptr;
  if (list.last) list.last->next = &e;
  else list.first = &e;
  list.last = &e;
}

// A connection idle since its reply went out joins after one that began to
// wait a moment later but was quicker to say so: usually it is the last.
void ConnectionRegistry::linkWaiting(List& list, ConnectionEntry& e) {
  ConnectionEntry* after = list.last;
  while (after && after->waitingSince > e.waitingSince) after = after->prev;
  e.list = ConnectionEntry::List::Waiting;
  e.prev = after;
  e.next = after ? after->next : list.first;
  if (e.next) e.next->prev = &e;
  else list.last = &e;
  if (after) after->next = &e;
  else list.first = &e;
}

void ConnectionRegistry::unlink(ConnectionEntry& e) {
  if (e.list == ConnectionEntry::List::None) return;
  List& list = listOf(e);
  if (e.prev) e.prev->next = e.next;
  else list.first = e.next;
  if (e.next) e.next->prev = e.prev;
  else list.last = e.prev;
  e.prev = e.next = nullptr;
  e.list = ConnectionEntry::List::None;
}

void ConnectionRegistry::evict(ConnectionEntry& e, Eviction why) {
  unlink(e);
  poolInUse_ -= e.charged;
  e.charged = 0;
  e.evicted = why;
  --connections_;
  // The read it waits in ends at once; the connection itself closes.
  e.interrupt();
}

void ConnectionRegistry::accepted() {
  std::lock_guard lock(mutex_);
  ++connections_;
}

std::size_t ConnectionRegistry::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t ConnectionRegistry::poolInUse() const {
  std::lock_guard lock(mutex_);
  return poolInUse_;
}

bool ConnectionRegistry::evictLongestIdle() {
  std::lock_guard lock(mutex_);
  // The loop whose first waiting connection has waited longest; the lists
  // may change meanwhile, and that loop's first then goes.
  Waiting* longest = nullptr;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max();
  for (unsigned i = 0; i < loops_; ++i) {
    std::lock_guard loopLock(waiting_[i].lock);
    if (const ConnectionEntry* first = waiting_[i].list.first; first && first->waitingSince < since) {
      since = first->waitingSince;
      longest = &waiting_[i];
    }
  }
  if (!longest) return false;
  std::lock_guard loopLock(longest->lock);
  if (!longest->list.first) return false;
  evict(*longest->list.first, Eviction::Idle);
  return true;
}

// A waiting connection is in no other list: its head ended (endHead) before
// its request was served, and it stops waiting before its next head begins.
Eviction ConnectionRegistry::startWaiting(ConnectionEntry& e, std::chrono::steady_clock::time_point since) {
  Waiting& w = waiting_[e.loop];
  std::lock_guard lock(w.lock);
  if (e.evicted != Eviction::None) return e.evicted;
  unlink(e);
  e.waitingSince = since;
  linkWaiting(w.list, e);
  return Eviction::None;
}

Eviction ConnectionRegistry::stopWaiting(ConnectionEntry& e) {
  std::lock_guard lock(waiting_[e.loop].lock);
  if (e.evicted != Eviction::None) return e.evicted;
  unlink(e);
  return Eviction::None;
}

Eviction ConnectionRegistry::growHead(ConnectionEntry& e, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (e.evicted != Eviction::None) return e.evicted;
  e.mayHoldHead = true;
  if (e.list != ConnectionEntry::List::Head) link(heads_, e, ConnectionEntry::List::Head);
  if (capacity <= e.charged) return Eviction::None;
  const std::size_t more = capacity - e.charged;
  // The oldest unfinished heads give way: a head that has been arriving the
  // longest is the likeliest to be one that never ends, and a client that
  // sends its head at once never waits behind them.
  while (poolInUse_ + more > poolBytes_) {
    ConnectionEntry* oldest = heads_.first;
    if (oldest == &e) {
      evict(e, Eviction::HeadDropped);
      return Eviction::HeadDropped;
    }
    evict(*oldest, Eviction::HeadDropped);
  }
  poolInUse_ += more;
  e.charged = capacity;
  return Eviction::None;
}

Eviction ConnectionRegistry::endHead(ConnectionEntry& e) {
  // A head that came whole with the request's first bytes never joined the
  // heads: it is in no list, where no eviction can reach it.
  if (!e.mayHoldHead) return e.evicted;
  std::lock_guard lock(mutex_);
  e.mayHoldHead = false;
  if (e.evicted != Eviction::None) return e.evicted;
  unlink(e);
  poolInUse_ -= e.charged;
  e.charged = 0;
  return Eviction::None;
}

void ConnectionRegistry::leave(ConnectionEntry& e) {
  std::lock_guard lock(mutex_);
  std::lock_guard loopLock(waiting_[e.loop].lock);
  if (e.evicted != Eviction::None) return;
  unlink(e);
  poolInUse_ -= e.charged;
  e.charged = 0;
  e.evicted = Eviction::Idle;  // nothing may evict it any more
  --connections_;
}

bool ConnectionRegistry::holdServed(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Unfinished heads go only when their going makes room.
  if (served_ + bytes > poolBytes_) return false;
  while (poolInUse_ + bytes > poolBytes_ && heads_.first) evict(*heads_.first, Eviction::HeadDropped);
  poolInUse_ += bytes;
  served_ += bytes;
  return true;
}

void ConnectionRegistry::releaseServed(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  poolInUse_ -= bytes;
  served_ -= bytes;
}

}  // namespace mossgate::http
