#include "http/connection_registry.h"

namespace mossgate::http {

ConnectionRegistry::List& ConnectionRegistry::listOf(ConnectionEntry::List which) {
  return which == ConnectionEntry::List::Waiting ? waiting_ : heads_;
}

void ConnectionRegistry::link(List& list, ConnectionEntry& e, ConnectionEntry::List which) {
  e.list = which;
  e.prev = list.last;
  e.next = nullptr;
  if (list.last) list.last->next = &e;
  else list.first = &e;
  list.last = &e;
}

void ConnectionRegistry::unlink(ConnectionEntry& e) {
  if (e.list == ConnectionEntry::List::None) return;
  List& list = listOf(e.list);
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
  if (!waiting_.first) return false;
  evict(*waiting_.first, Eviction::Idle);
  return true;
}

Eviction ConnectionRegistry::startWaiting(ConnectionEntry& e) {
  std::lock_guard lock(mutex_);
  if (e.evicted != Eviction::None) return e.evicted;
  unlink(e);
  link(waiting_, e, ConnectionEntry::List::Waiting);
  return Eviction::None;
}

Eviction ConnectionRegistry::stopWaiting(ConnectionEntry& e) {
  std::lock_guard lock(mutex_);
  if (e.evicted != Eviction::None) return e.evicted;
  unlink(e);
  return Eviction::None;
}

Eviction ConnectionRegistry::growHead(ConnectionEntry& e, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (e.evicted != Eviction::None) return e.evicted;
  if (e.list != ConnectionEntry::List::Head) {
    unlink(e);
    link(heads_, e, ConnectionEntry::List::Head);
  }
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
  std::lock_guard lock(mutex_);
  if (e.evicted != Eviction::None) return e.evicted;
  unlink(e);
  poolInUse_ -= e.charged;
  e.charged = 0;
  return Eviction::None;
}

void ConnectionRegistry::leave(ConnectionEntry& e) {
  std::lock_guard lock(mutex_);
  if (e.evicted != Eviction::None) return;
  unlink(e);
  poolInUse_ -= e.charged;
  e.charged = 0;
  e.evicted = Eviction::Idle;  // nothing may evict it any more
  --connections_;
}

}  // namespace mossgate::http
