// The deadlines of one loop's waiting connections: values in the
// connections' own records, ended by one timer per loop instead of one timer
// and one timer wait per connection. Each list is kept in the order of its
// deadlines; the connections of a list all wait the same time from a moment
// that comes in order on one loop (idle ones from the start of their wait,
// unfinished heads from their first byte, the first moments after a reply
// from the reply), so an entry nearly always joins at the end.
// An Asio service of the loop's io_context: it goes with the loop. Used only
// on the loop's own thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/asio.h"

namespace mossgate::http {

class WaitDeadlines : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  using key_type = WaitDeadlines;
  static asio::execution_context::id id;

  enum class List : std::uint8_t { None, Idle, Head, AfterReply };

  // One parked connection's place.
  class Entry {
   public:
    // The deadline has passed while the entry was watched: end its wait.
    virtual void expire() = 0;

    Clock::time_point deadline{};
    bool watched() const { return list_ != List::None; }

   protected:
    ~Entry() = default;

   private:
    friend class WaitDeadlines;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    List list_ = List::None;
  };

  explicit WaitDeadlines(asio::execution_context& context) : asio::execution_context::service(context) {}
  // The service of the loop that executor runs on.
  static WaitDeadlines& of(const asio::any_io_executor& executor);

  // e joins list, to expire at e.deadline; executor is the loop's.
  void watch(Entry& e, List list, const asio::any_io_executor& executor);
  void unwatch(Entry& e);

 private:
  struct Chain {
    Entry* first = nullptr;
    Entry* last = nullptr;
  };
  void shutdown() override;
  Chain& chainOf(List list) { return list == List::Idle ? idle_ : list == List::Head ? heads_ : afterReply_; }
  void arm(Clock::time_point t);
  void sweep();
  Entry* earliest() const;  // the first of the lists to expire, if any

  Chain idle_;
  Chain heads_;
  Chain afterReply_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_ = Clock::time_point::max();  // when the timer fires
};

}  // namespace mossgate::http
