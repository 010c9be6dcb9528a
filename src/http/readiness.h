// A loop's watch for bytes on its kept connections' sockets, without a
// system call per wait.
//
// The socket's own async_wait re-arms the socket with the loop's poller every
// time (an epoll_ctl), so that bytes which came before the wait are reported
// too: a kept connection paid one system call per request for it. Here each
// socket joins a second epoll set of the loop's once, edge-triggered, at its
// first wait: every arrival from then on leaves a report in that set, and the
// set's own descriptor is what the loop's poller watches, re-armed once per
// turn in which any connection waits, not once per connection.
//
// A report that finds no wait is kept in the socket's entry (unseen): the
// socket may hold bytes no later report will tell of, so the next wait ends
// at once. Only a read of the connection's own that found the socket empty
// (no bytes, or fewer than it had room for) clears it; any byte that comes
// after that read leaves a new report. Reads by others (Asio's, for a body)
// leave it as it is, which costs at most a read that finds nothing.
//
// An Asio service of the loop's io_context, used only on the loop's thread.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "http/asio.h"
#include "http/loop_operation.h"

namespace mossgate::http {

namespace detail {

// A pending wait: the operation the scheduler completes.
class ReadinessWait : public asio::detail::scheduler_operation {
 public:
  using Result = error_code;
  error_code result;

 protected:
  explicit ReadinessWait(func_type run) : scheduler_operation(run) {}
};

}  // namespace detail

class ReadinessPoller : public asio::execution_context::service {
 public:
  using key_type = ReadinessPoller;
  static asio::execution_context::id id;

  // One socket's place, in its connection's record.
  class Entry {
   public:
    // The connection's own read of the socket found it empty.
    void readEmpty() { unseen_ = false; }

   private:
    friend class ReadinessPoller;
    detail::ReadinessWait* wait_ = nullptr;
    Entry* prev_ = nullptr;  // among the waiting entries
    Entry* next_ = nullptr;
    bool joined_ = false;  // the socket is in the set
    bool unseen_ = false;  // a report came while nothing waited
  };

  explicit ReadinessPoller(asio::execution_context& context);
  ~ReadinessPoller() override;
  // The service of the loop that executor runs on.
  static ReadinessPoller& of(const asio::any_io_executor& executor);

  // Completes with no error when socket may hold bytes (or has ended), with
  // operation_aborted when cancelled, with the error when the socket cannot
  // join the set. The socket must stay open while e waits.
  template <typename Socket, typename Token>
  auto asyncReadable(Entry& e, Socket& socket, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, &e, &socket](auto handler) {
          using Op = detail::LoopOperation<detail::ReadinessWait, std::decay_t<decltype(handler)>,
                                           typename Socket::executor_type>;
          start(e, socket.native_handle(), Op::make(handler, socket.get_executor()));
        },
        token);
  }

  // Ends e's wait, if it has one, with operation_aborted.
  void cancel(Entry& e);

 private:
  void shutdown() override;
  void start(Entry& e, int fd, detail::ReadinessWait* op);
  void link(Entry& e);
  void unlink(Entry& e);
  void arm();
  void collect();

  asio::detail::scheduler& scheduler_;
  int set_ = -1;  // the epoll set
  std::optional<asio::posix::stream_descriptor> watch_;  // the set, as the loop's poller sees it
  Entry* first_ = nullptr;  // the waiting entries
  bool armed_ = false;
};

}  // namespace mossgate::http
