// A connection's socket, as a coroutine serving it sees it, and the one timer
// that bounds its waits. Every wait on the socket (a read, a wait for room to
// send) is preceded by expires_at(); when that moment passes with the wait
// still pending, the wait is cancelled and timedOut() turns its
// operation_aborted into beast::error::timeout.
//
// The timer is armed only when a deadline comes earlier than the one it is
// armed for; a later deadline is left for the timer to find when it fires,
// and it re-arms itself then. So a request usually costs no timer operation
// at all, and a connection never holds more than one pending timer wait.
// The timer is made at the first deadline, and goes with this object: the
// socket itself belongs to the connection, which outlives it.
#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/asio.h"

namespace mossgate::http {

class SubmissionRing;

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // ring: the loop's, when small replies may leave through it.
  explicit TimedSocket(asio::ip::tcp::socket& socket, SubmissionRing* ring = nullptr)
      : socket_(socket), ring_(ring) {}
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  int native_handle() { return socket_.native_handle(); }
  SubmissionRing* ring() const { return ring_; }

  // The waits that follow end at t (beast::error::timeout) if still pending.
  void expires_at(Clock::time_point t);
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }

  // A wait's outcome: operation_aborted caused by the deadline becomes
  // beast::error::timeout; anything else is returned as it is.
  error_code outcome(error_code ec) const;

  // Ends the pending waits at once (operation_aborted).
  void cancel();
  void close();

  // Every send notes the moment before it hands its bytes to the socket: once
  // a reply is sent, the last such moment comes before its client could have
  // had the reply, and so before anything the client did on seeing it.
  void sending() { sendBegan_ = Clock::now(); }
  Clock::time_point sendBegan() const { return sendBegan_; }

 private:
  struct State {
    explicit State(asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    asio::ip::tcp::socket* socket;  // null once the TimedSocket has gone
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();  // of the current wait
    Clock::time_point armed = Clock::time_point::max();     // when the timer fires
    bool timedOut = false;
  };
  static void arm(const std::shared_ptr<State>& state, Clock::time_point t);

  asio::ip::tcp::socket& socket_;
  SubmissionRing* const ring_;
  Clock::time_point sendBegan_{};
  // Shared with the timer's pending wait, which may complete after this
  // object has gone.
  std::shared_ptr<State> state_;
};

}  // namespace mossgate::http
