// The HTTP/1.x server: one listening socket on every local address, one
// event loop (an io_context and its thread) per CPU, one coroutine per
// connection, which lives on one loop. The listening socket has a thread of
// its own, which hands the new connections to the loops in turn.
// Limits and time-outs live in Settings so tests run the same code with
// millisecond time-outs.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "base/sys_file.h"
#include "http/handler.h"

namespace mossgate::http {

using namespace std::chrono_literals;

struct Settings {
  std::int64_t port = 8000;                             // listened on as ":%d"
  std::chrono::milliseconds readTimeout = 10800s;       // whole request, header and body
  std::chrono::milliseconds writeTimeout = 10800s;      // from the end of the header
  // Until a request begins: on a new connection, and between requests on a
  // kept one.
  std::chrono::milliseconds idleTimeout = 300s;
  std::chrono::milliseconds headerTimeout = 60s;        // from a request's first byte to the end of its head
  // Longest a body read or a reply's send may wait without a byte moving.
  std::chrono::milliseconds progressTimeout = 60s;
  std::size_t maxHeaderBytes = 1048576;                 // plus 4096 bytes of read slack
  // What the buffers of heads still arriving may hold across all connections;
  // past it the oldest unfinished head is refused (431) to make room. A whole
  // head whose request keeps much of it while served (its copy and fields,
  // past 64 KiB) holds its share until the reply ends; one the pool cannot
  // take then is refused (431) too.
  std::size_t headerPoolBytes = 32u << 20;
  // Connections held before the longest idle ones (no request begun) are
  // closed to make room for new ones; 0: worked out from the descriptor
  // limit when serving begins, leaving room for the files requests open.
  std::size_t maxConnections = 0;
  // Event loops; 0: one per CPU the process may use, but no more than an
  // eighth of the descriptor limit allows (each reactor holds three).
  unsigned threads = 0;
  unsigned blockingThreads = 2;                         // for work that may take long (directory reads, syncs)
  std::chrono::milliseconds acceptRetryFirst = 5ms;     // pause after a temporary accept failure
  std::chrono::milliseconds acceptRetryMax = 1000ms;    // ... doubling up to this
};

class Server {
 public:
  Server(Settings settings, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A failure names the call and the address as the network layer does:
  // base::describe gives "listen tcp :8000: bind: address already in use".
  using Result = boost::system::result<void, base::SysError>;

  // Opens the listening socket.
  Result listen();

  // The port actually bound (useful with port 0).
  unsigned short localPort() const;

  // Serves until stop() (success) or an accept failure that is not temporary
  // ("accept tcp [::]:8000: accept4: ...").
  Result serve();

  // Thread-safe; makes serve() return.
  void stop();

  // Runs job every interval while the server serves (housekeeping: sweeps,
  // trims): the first loop's timer, the work on the blocking pool. Called
  // before serve().
  void every(std::chrono::milliseconds interval, std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mossgate::http
