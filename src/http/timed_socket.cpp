#include "http/timed_socket.h"

#include <boost/beast/core/error.hpp>

namespace mossgate::http {

TimedSocket::~TimedSocket() {
  if (!state_) return;
  // The pending timer wait completes as cancelled and lets the state go.
  state_->socket = nullptr;
  state_->timer.cancel();
}

void TimedSocket::arm(const std::shared_ptr<State>& state, Clock::time_point t) {
  state->armed = t;
  state->timer.expires_at(t);  // a wait armed earlier completes as cancelled
  state->timer.async_wait([state, t](const error_code& ec) {
    if (ec || state->armed != t || !state->socket) return;  // re-armed, or the connection has gone
    state->armed = Clock::time_point::max();
    if (Clock::now() < state->deadline) {
      if (state->deadline != Clock::time_point::max()) arm(state, state->deadline);  // the deadline moved on
      return;
    }
    state->timedOut = true;
    error_code ignored;
    state->socket->cancel(ignored);
  });
}

void TimedSocket::expires_at(Clock::time_point t) {
  if (!state_) {
    if (t == Clock::time_point::max()) return;
    state_ = std::make_shared<State>(socket_);
  }
  state_->deadline = t;
  state_->timedOut = false;
  if (t < state_->armed) arm(state_, t);
}

error_code TimedSocket::outcome(error_code ec) const {
  if (ec == asio::error::operation_aborted && state_ && state_->timedOut) return boost::beast::error::timeout;
  return ec;
}

void TimedSocket::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void TimedSocket::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace mossgate::http
