// What a server knows of its connections, for the limits that span them all:
// the connections waiting for a request (none begun yet, or kept open between
// requests), longest waiting first, so that the longest idle ones can be
// closed when descriptors run short; and the heads still arriving, oldest
// first, whose buffers share one pool of bytes.
//
// A connection's own coroutine links and unlinks its entry; another thread
// (the accept loop, or a connection whose head needs room) may evict it. An
// eviction marks the entry and has the connection cancel, on its own
// executor, the read it waits in; the connection learns of it from the next call it
// makes here, so an evicted connection never goes on to serve a request.
// One mutex guards everything: every call is a few pointer moves.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "http/shared_count.h"

namespace mossgate::http {

enum class Eviction {
  None,
  Idle,        // closed to make room for new connections
  HeadDropped  // its unfinished head gave its bytes to a newer one
};

// One connection's place in the registry: a part of the connection's own
// record, which counts references so that the cancel an eviction posts may
// run after the connection has ended.
struct ConnectionEntry : SharedCount {
  // Called under the registry's mutex, on the evicting thread: the
  // connection must end the wait it is in (or the next it starts), on its own
  // executor. Never called once leave() has returned.
  virtual void interrupt() = 0;

  // Set and read only on the connection's executor: whether it waits in a
  // read that an eviction may cancel, and whether an eviction's cancel has
  // come.
  bool cancellable = false;
  bool cancelled = false;

  // Guarded by the registry's mutex.
  enum class List { None, Waiting, Head } list = List::None;
  ConnectionEntry* prev = nullptr;
  ConnectionEntry* next = nullptr;
  std::size_t charged = 0;  // pool bytes held by this unfinished head
  Eviction evicted = Eviction::None;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t headerPoolBytes) : poolBytes_(headerPoolBytes) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // The accept loop, for a connection just taken; counted until leave() or
  // its eviction.
  void accepted();
  std::size_t connections() const;
  // Closes the connection that has waited longest for a request. False when
  // none waits.
  bool evictLongestIdle();

  // The connection's own calls. Each returns the eviction that came first, if
  // any: the connection then stops.
  // Waiting for the next request (or the first).
  Eviction startWaiting(ConnectionEntry& e);
  // A request's first bytes have come.
  Eviction stopWaiting(ConnectionEntry& e);
  // The head needs a buffer of capacity bytes to read on: charged to the pool,
  // which makes room by dropping the oldest unfinished heads; when this head
  // is the oldest, it is the one that goes (HeadDropped).
  Eviction growHead(ConnectionEntry& e, std::size_t capacity);
  // The head is whole (or failed): its bytes leave the pool.
  Eviction endHead(ConnectionEntry& e);
  // The connection is closing: unlinked, uncounted.
  void leave(ConnectionEntry& e);

  std::size_t poolInUse() const;

 private:
  struct List {
    ConnectionEntry* first = nullptr;
    ConnectionEntry* last = nullptr;
  };
  void link(List& list, ConnectionEntry& e, ConnectionEntry::List which);
  void unlink(ConnectionEntry& e);
  List& listOf(ConnectionEntry::List which);
  // Marks e evicted, takes it out of everything, and cancels its read.
  void evict(ConnectionEntry& e, Eviction why);

  mutable std::mutex mutex_;
  List waiting_;
  List heads_;
  std::size_t poolBytes_;
  std::size_t poolInUse_ = 0;
  std::size_t connections_ = 0;
};

}  // namespace mossgate::http
