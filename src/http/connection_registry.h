// What a server knows of its connections, for the limits that span them all:
// the connections waiting for a request (none begun yet, or kept open between
// requests), longest waiting first, so that the longest idle ones can be
// closed when descriptors run short; and the heads still arriving, oldest
// first, whose buffers share one pool of bytes.
//
// A connection's own coroutine links and unlinks its entry; another thread
// (a loop making room for a new connection, the accept loop short of
// descriptors, or a connection whose head needs room) may evict it. An
// eviction marks the entry and has the connection cancel, on its own
// executor, the read it waits in; the connection learns of it from the next call it
// makes here, so an evicted connection never goes on to serve a request.
//
// Every request waits once, so the waiting connections are kept in one list
// per loop, each with its own lock, which only its loop and a rare eviction
// take: the loops never contend for it. The heads, the pool and the count sit
// under the registry's mutex, which a request takes only when its head did not
// come whole with its first bytes. Where both are taken, the registry's comes
// first. A request whose whole head keeps much memory while it is served
// holds that in the pool too. Every call is a few pointer moves.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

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

  // The loop whose waiting list the entry joins; set before its first call.
  unsigned loop = 0;
  // Whether the entry may be among the heads: set and read only by the
  // connection's own calls.
  bool mayHoldHead = false;

  // Guarded by the lock of the list the entry is in: its loop's for the
  // waiting, the registry's for the heads.
  enum class List { None, Waiting, Head } list = List::None;
  ConnectionEntry* prev = nullptr;
  ConnectionEntry* next = nullptr;
  std::chrono::steady_clock::time_point waitingSince{};  // when it joined its loop's waiting list
  std::size_t charged = 0;  // pool bytes held by this unfinished head (the registry's mutex)
  std::atomic<Eviction> evicted{Eviction::None};
};

class ConnectionRegistry {
 public:
  // loops: how many waiting lists (the entries' loop runs from 0 below it).
  ConnectionRegistry(std::size_t headerPoolBytes, unsigned loops);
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
  // Waiting for the next request (or the first), idle since the given moment:
  // the start of the last send of its reply, or now for a new connection.
  Eviction startWaiting(ConnectionEntry& e, std::chrono::steady_clock::time_point since);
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

  // A whole head that its request keeps while it is served, when that is
  // much: bytes (its buffer, its copy, its fields) counted in the pool until
  // releaseServed, so that the pool bounds the heads held, whole or still
  // arriving. Unfinished heads give way to it, oldest first; false (and
  // none gives way) when they are not enough, and the request is then
  // refused as too large.
  bool holdServed(std::size_t bytes);
  void releaseServed(std::size_t bytes);

  std::size_t poolInUse() const;

 private:
  struct List {
    ConnectionEntry* first = nullptr;
    ConnectionEntry* last = nullptr;
  };
  // The lock of one loop's waiting list. Its loop takes it twice a request
  // and another thread only to evict, and it guards a few pointer moves: a
  // taker that finds it held waits by giving up its turn, without the
  // mutex's system calls or the call into the thread library every time.
  class ListLock {
   public:
    void lock() noexcept {
      while (held_.exchange(true, std::memory_order_acquire)) {
        while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  // One loop's waiting connections, longest waiting first; a cache line of
  // its own, so that loops on different cores do not take each other's.
  struct alignas(64) Waiting {
    ListLock lock;
    List list;
  };
  void link(List& list, ConnectionEntry& e, ConnectionEntry::List which);
  // Links e into a waiting list at its place by waitingSince.
  void linkWaiting(List& list, ConnectionEntry& e);
  // Takes e out of the list it is in, under that list's lock.
  void unlink(ConnectionEntry& e);
  List& listOf(const ConnectionEntry& e);
  // Marks e evicted, takes it out of its list, and cancels its read. Under
  // the registry's mutex and the lock of e's list.
  void evict(ConnectionEntry& e, Eviction why);

  mutable std::mutex mutex_;
  std::unique_ptr<Waiting[]> waiting_;  // one per loop
  unsigned loops_;
  List heads_;
  std::size_t poolBytes_;
  std::size_t poolInUse_ = 0;
  std::size_t served_ = 0;  // of it, held by heads whose requests are served
  std::size_t connections_ = 0;
};

}  // namespace mossgate::http
