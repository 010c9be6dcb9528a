#include "http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "http/connection_send.h"
#include "http/connection_writer.h"
#include "http/readiness.h"
#include "http/request_serving.h"
#include "http/submission_ring.h"
#include "http/wait_deadlines.h"

namespace mossgate::http {
namespace {

// Time given to a client to take the last reply before the socket is closed
// under bytes it is still sending.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

// Shuts the sending side and reads (and drops) what the client still sends
// for a moment, so that closing does not reset the last reply away before the
// client has read it.
asio::awaitable<void> closeGently(TimedSocket& stream) {
  error_code ec;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    char scratch[4096];
    std::size_t dropped = 0;
    stream.expires_after(kLingerTime);
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), kNoThrow);
      if (rec) break;
      dropped += n;
    }
  }
  stream.close();
}

enum class HeaderScan { complete, tooLarge, needMore };

// Whether the buffer holds the whole header block (up to the empty line),
// which must end within limit bytes. Done here rather than by the parser so
// that the limit counts the request line and the fields together, and so that
// no field line too long for the field store ever reaches the parser.
// scanned carries how far earlier calls for the same request have looked.
HeaderScan scanHeaderBlock(const beast::flat_buffer& buffer, std::size_t limit, std::size_t& scanned) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::string_view window = data.substr(0, std::min(data.size(), limit));
  const std::size_t from = scanned > 3 ? scanned - 3 : 0;
  std::size_t end = window.find("\r\n\r\n", from);
  if (end != std::string_view::npos) end += 4;
  else if (const auto bare = window.find("\n\n", from); bare != std::string_view::npos) end = bare + 2;
  if (end != std::string_view::npos) {
    // The request line may be long: it is no field. No field line can be too
    // long in a block shorter than the bound.
    std::size_t lineStart = end > kMaxFieldLine ? data.find('\n') + 1 : end;
    while (lineStart < end) {
      const std::size_t lineEnd = data.find('\n', lineStart);
      if (lineEnd - lineStart > kMaxFieldLine) return HeaderScan::tooLarge;
      lineStart = lineEnd + 1;
    }
    return HeaderScan::complete;
  }
  if (data.size() >= limit) return HeaderScan::tooLarge;
  scanned = window.size();
  return HeaderScan::needMore;
}

// How much to read next for a header block: the room already there first (a
// header that comes in pieces then fits the first allocation), else at least
// 512 bytes more; never past the limit.
std::size_t headerReadSize(const beast::flat_buffer& buffer, std::size_t limit) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  const std::size_t want = std::min<std::size_t>(spare >= 128 ? spare : std::max<std::size_t>(512, buffer.capacity()), 65536);
  return std::min(want, limit - buffer.size());
}

// A client may send an empty line before a request line (some send one after
// a POST body): such lines are dropped.
void dropEmptyLines(beast::flat_buffer& buffer, std::size_t& scanned) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = 0;
    if (data.starts_with("\r\n")) n = 2;
    else if (data.starts_with("\n")) n = 1;
    if (n == 0) return;
    buffer.consume(n);
    scanned = 0;
  }
}

// The capacity the buffer needs to read want more bytes, grown as the buffer
// would grow itself (doubling), never past limit.
std::size_t capacityFor(const beast::flat_buffer& buffer, std::size_t want, std::size_t limit) {
  if (buffer.size() + want <= buffer.capacity()) return buffer.capacity();
  return std::min(limit, std::max(2 * buffer.size(), buffer.size() + want));
}

// Count the connections of this thread's loop; when the last has closed, the
// blocks the loop keeps for the next requests are freed (after a burst they
// would stay with it for the life of the process).
void connectionOpened() noexcept;
void connectionClosed() noexcept;

// Everything a connection keeps for its whole life, and all that it keeps
// while it waits for bytes: then no coroutine runs for it, only a wait for
// the socket to turn readable, which starts one again (parking). Only in the
// first moments after a reply does it wait with its coroutine kept. Counted
// by reference: the coroutine that serves it, a parked wait and an
// eviction's posted cancel each hold one.
class Connection final : public ConnectionEntry, public WaitDeadlines::Entry {
 public:
  // Where a parked connection goes on when its socket turns readable.
  enum class Phase : std::uint8_t { AwaitRequest, ReadHead };

  Connection(asio::ip::tcp::socket s, std::shared_ptr<const ConnectionContext> c, std::size_t bufferLimit)
      : context(std::move(c)),
        socket(std::move(s)),
        deadlines(WaitDeadlines::of(socket.get_executor())),
        poller(ReadinessPoller::of(socket.get_executor())),
        ring(SubmissionRing::of(socket.get_executor())),
        held(bufferLimit) {
    connectionOpened();
  }
  ~Connection() override {
    // Only when the loop is destroyed with the connection parked.
    finish();
    connectionClosed();
  }

  ConnectionRegistry& registry() { return *context->registry; }

  void interrupt() override {
    asio::post(socket.get_executor(), [self = Ref<Connection>::share(this)] {
      self->cancelled = true;
      if (self->cancellable) {
        error_code ignored;
        self->socket.cancel(ignored);
        self->poller.cancel(self->readiness);
        self->cancelReceive();
      }
    });
  }

  void expire() override {
    if (afterReply_ && deadline < idleDeadline_) cooled_ = true;
    else timedOut = true;
    error_code ignored;
    socket.cancel(ignored);
    poller.cancel(readiness);
    cancelReceive();
  }

  void cancelReceive() {
    if (ring.receives()) ring.cancel(receiving);
  }

  // A wait for bytes begins (the idle wait, or an unfinished head's), to end
  // at deadline when it parks.
  void beginWait(Clock::time_point until) {
    deadline = until;
    timedOut = false;
  }
  // The idle wait's first moments after a reply, with the coroutine kept:
  // they end at until, or at the idle wait's own deadline when that comes
  // first.
  void beginAfterReply(Clock::time_point until) {
    afterReply_ = true;
    cooled_ = false;
    idleDeadline_ = deadline;
    deadline = std::min(until, deadline);
  }
  // Back to the idle wait's deadline, out of the list of first moments (a
  // later deadline must not stand among their short ones); whether those
  // moments passed with nothing coming.
  bool endAfterReply() {
    afterReply_ = false;
    endWait();
    deadline = idleDeadline_;
    return cooled_;
  }
  void endWait() {
    if (watched()) deadlines.unwatch(*this);
  }

  // Out of the registry and closed. Before the last reference goes: an
  // eviction may take one until the registry has let the entry go.
  void finish() {
    if (finished_) return;
    finished_ = true;
    cancellable = false;
    endWait();
    registry().leave(*this);
    error_code ignored;
    socket.close(ignored);
  }

  const std::shared_ptr<const ConnectionContext> context;
  asio::ip::tcp::socket socket;
  WaitDeadlines& deadlines;  // of the connection's loop
  // Its waits for a request's bytes are the poller's.
  ReadinessPoller& poller;  // of the connection's loop
  ReadinessPoller::Entry readiness;
  // Its small replies leave through the ring, and its waits right after a
  // reply are receives on it.
  SubmissionRing& ring;  // of the connection's loop
  SubmissionRing::Receive receiving;
  asio::ip::tcp::endpoint peer;
  // While parked: the unfinished head's bytes, in a buffer no larger than
  // they are (unless the head is large, when it grows by doubling).
  beast::flat_buffer held;
  Clock::time_point started{};  // the unfinished head's first byte
  std::size_t scanned = 0;      // how far the unfinished head has been searched for its end
  Phase phase = Phase::AwaitRequest;
  bool timedOut = false;  // the wait's deadline passed

 private:
  bool finished_ = false;
  bool afterReply_ = false;  // in the idle wait's first moments after a reply
  bool cooled_ = false;      // those moments passed
  Clock::time_point idleDeadline_{};
};

void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::logLine(std::string("http: connection failed: ") + ex.what());
  } catch (...) {
    base::logLine("http: connection failed");
  }
}

asio::awaitable<void> serveConnection(Ref<Connection> c, std::optional<error_code> resumed);

// Blocks of one size, freed by parked waits that ended, kept by the loop's
// thread for the next parked wait: a request on a connection that parks
// between requests takes nothing from the allocator for its wait.
class SpareWaitBlocks {
 public:
  ~SpareWaitBlocks() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  }
  void* take(std::size_t bytes) {
    if (bytes != size_ || count_ == 0) return ::operator new(bytes);
    return blocks_[--count_];
  }
  void give(void* p, std::size_t bytes) noexcept {
    if (size_ == 0) size_ = bytes;
    if (bytes != size_ || count_ == blocks_.size()) return ::operator delete(p);
    blocks_[count_++] = p;
  }
  void freeAll() noexcept {
    while (count_ > 0) ::operator delete(blocks_[--count_]);
  }

 private:
  std::size_t size_ = 0;  // the parked wait's operation has one size
  std::size_t count_ = 0;
  std::array<void*, 8> blocks_{};
};
thread_local SpareWaitBlocks spareWaitBlocks;

// Allocates exactly what is asked for. A parked wait may last long, and a
// block from Asio's per-thread cache of freed handlers may be several times
// its size.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(spareWaitBlocks.take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { spareWaitBlocks.give(p, n * sizeof(T)); }
  friend bool operator==(ExactAllocator, ExactAllocator) { return true; }
};

void resume(Ref<Connection> c, error_code outcome) {
  auto executor = c->socket.get_executor();
  asio::co_spawn(executor, serveConnection(std::move(c), outcome), logFailure);
}

// The socket holds nothing yet: the connection waits for readiness with its
// coroutine gone, its deadline watched by the loop, and a new coroutine goes
// on with the wait's outcome.
void park(Ref<Connection> c, Connection::Phase phase, WaitDeadlines::List list) {
  Connection& conn = *c;
  conn.phase = phase;
  const auto executor = conn.socket.get_executor();
  if (conn.timedOut || conn.deadline <= Clock::now()) {
    conn.timedOut = true;
    asio::post(executor, [c = std::move(c)]() mutable { resume(std::move(c), beast::error::timeout); });
    return;
  }
  if (!conn.watched()) conn.deadlines.watch(conn, list, executor);
  conn.cancellable = true;
  conn.poller.asyncReadable(conn.readiness, conn.socket,
                            asio::bind_allocator(ExactAllocator<void>{}, [c = std::move(c)](const error_code& ec) mutable {
                              c->cancellable = false;
                              const bool timedOut = ec == asio::error::operation_aborted && c->timedOut;
                              resume(std::move(c), timedOut ? error_code(beast::error::timeout) : ec);
                            }));
}

// After the connection's own read of room bytes, which returned n: one that
// found the socket empty (nothing, or less than it had room for) tells the
// poller so.
void noteRead(Connection& c, ssize_t n, std::size_t room) {
  if ((n >= 0 && static_cast<std::size_t>(n) < room) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
    c.readiness.readEmpty();
}

// Heads up to this size are held at their exact size while parked; a larger
// one keeps its room, so that a head trickling in costs no copy per piece.
constexpr std::size_t kExactHeldHead = 4096;

enum class Wait { Ready, Park, End };

// Read buffers of requests whose connections went back to waiting, kept by
// the loop for the next request's first bytes: a request on a kept
// connection takes nothing from the allocator for its head, and a waiting
// connection still holds no buffer. Only small ones are kept, as many as the
// requests a loop has under way at once (a turn's replies leave together,
// in one submission).
constexpr std::size_t kSpareReadBuffers = 64;
constexpr std::size_t kSpareReadBufferBytes = 4096;
thread_local std::vector<beast::flat_buffer> spareReadBuffers;

// Empties buffer and lets it go, to the loop's spares when it is small.
void releaseReadBuffer(beast::flat_buffer& buffer) {
  buffer.clear();
  if (buffer.capacity() > 0 && buffer.capacity() <= kSpareReadBufferBytes &&
      spareReadBuffers.size() < kSpareReadBuffers) {
    spareReadBuffers.push_back(std::move(buffer));
  }
  buffer.shrink_to_fit();
}

// Gives an empty buffer room for bytes more, from the loop's spares if it can.
void reserveReadBuffer(beast::flat_buffer& buffer, std::size_t bytes) {
  if (buffer.capacity() == 0 && !spareReadBuffers.empty()) {
    const std::size_t limit = buffer.max_size();
    buffer = std::move(spareReadBuffers.back());
    spareReadBuffers.pop_back();
    buffer.max_size(limit);
  }
  buffer.reserve(std::max<std::size_t>(bytes, 512));
}

thread_local std::size_t loopConnections = 0;

void connectionOpened() noexcept { ++loopConnections; }

// A loop's connections close on its thread, but for the ones destroyed with
// the loop's context, wherever that is destroyed: the count never goes below
// zero.
void connectionClosed() noexcept {
  if (loopConnections == 0 || --loopConnections > 0) return;
  freeSpareRequestParts();
  ReplyBuffers::freeSpares();
  spareWaitBlocks.freeAll();
  std::vector<beast::flat_buffer>().swap(spareReadBuffers);
}

// Waits for a request's first bytes, within the idle time-out: Ready when
// they are in the buffer, End when the connection ends instead (closed,
// timed out, or closed to make room), Park when the socket holds nothing or
// has not yet been seen to turn readable since a reply. repliedAt: when the
// last send of the reply before began, if one did; the connection has been
// idle since then. resumed is the outcome of the wait this goes on from.
// A waiting connection holds no buffer: the socket is read into the loop's
// scratch space, and only what came is kept, in one of the loop's spare
// buffers when there is one. The socket is read when it is known to hold
// bytes, or may (a new connection). Right after a reply it is not: the
// client has mostly not sent its next request yet, and a read would fail.
// The wait that follows is the loop's readiness poller's, which reports
// bytes that came before it too, so nothing is missed. arrived: the bytes a
// receive on the loop's ring brought, read in place of the socket.
Wait awaitRequest(Connection& c, beast::flat_buffer& buffer, std::chrono::milliseconds idleTimeout,
                  std::optional<Clock::time_point> repliedAt, std::optional<error_code> resumed,
                  std::string_view arrived = {}) {
  ConnectionRegistry& registry = c.registry();
  if (!resumed) {
    const Clock::time_point since = repliedAt ? *repliedAt : Clock::now();
    if (registry.startWaiting(c, since) != Eviction::None) return Wait::End;
    releaseReadBuffer(buffer);
    c.beginWait(since + idleTimeout);
    if (repliedAt && !c.cancelled) return Wait::Park;
  }
  thread_local std::array<char, 16384> scratch;
  const char* from = scratch.data();
  ssize_t n = -1;
  if (!arrived.empty()) {
    if (!c.cancelled) {
      from = arrived.data();
      n = static_cast<ssize_t>(arrived.size());
    }
  } else if ((!resumed || !*resumed) && !c.cancelled) {
    for (;;) {
      const std::size_t room = std::min(scratch.size(), buffer.max_size());
      n = ::recv(c.socket.native_handle(), scratch.data(), room, 0);
      noteRead(c, n, room);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait::Park;
      break;
    }
  }
  c.endWait();
  if (registry.stopWaiting(c) != Eviction::None || n <= 0) return Wait::End;
  const auto bytes = static_cast<std::size_t>(n);
  reserveReadBuffer(buffer, bytes);
  buffer.commit(asio::buffer_copy(buffer.prepare(bytes), asio::buffer(from, bytes)));
  return Wait::Ready;
}

// How long a connection waits for its next request with its coroutine kept
// after a reply, before it parks: a client in the middle of an exchange (a
// page and what it links to, a download tool's next range) sends it within
// this, and such a wait costs less than parking and starting a coroutine
// again. A connection waiting so holds its coroutine's frames, about a
// kibibyte, for this long at most.
constexpr auto kAfterReplyWait = std::chrono::milliseconds(100);

enum class HeadOutcome { Complete, TooLarge, Failed, Park, Yield };

// Reads until the buffer holds a whole header block, or the head is too
// large (or gave its bytes to another head), or the connection fails; Park
// when the socket holds nothing for now, Yield after a read that left the
// head unfinished. resumed is the outcome of the
// parked wait this goes on from.
HeadOutcome readHead(Connection& c, beast::flat_buffer& buffer, std::size_t limit, std::optional<error_code> resumed) {
  ConnectionRegistry& registry = c.registry();
  const auto failed = [&] {
    c.endWait();
    return registry.endHead(c) != Eviction::None ? HeadOutcome::TooLarge : HeadOutcome::Failed;
  };
  if (resumed && *resumed) return failed();
  HeaderScan scan;
  bool read = false;
  while (dropEmptyLines(buffer, c.scanned), (scan = scanHeaderBlock(buffer, limit, c.scanned)) == HeaderScan::needMore) {
    // The loop's other connections come first after a read, as they would
    // after any read that waited: a head that keeps coming holds the loop
    // for one read at a time, and the heads it pushes out of the pool go
    // (and free their buffers) before it grows again.
    if (read) return HeadOutcome::Yield;
    const std::size_t want = headerReadSize(buffer, limit);
    const std::size_t capacity = capacityFor(buffer, want, limit);
    if (registry.growHead(c, capacity) != Eviction::None) return HeadOutcome::TooLarge;
    buffer.reserve(capacity);
    const auto room = buffer.prepare(want);
    const ssize_t n = ::recv(c.socket.native_handle(), room.data(), room.size(), 0);
    noteRead(c, n, room.size());
    if (n > 0) {
      buffer.commit(static_cast<std::size_t>(n));
      read = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (buffer.size() <= kExactHeldHead) buffer.shrink_to_fit();
      return HeadOutcome::Park;
    }
    return failed();
  }
  // A head dropped while its last bytes came still goes: its connection must
  // not serve a request once the registry has let it go.
  c.endWait();
  if (registry.endHead(c) != Eviction::None) return HeadOutcome::TooLarge;
  return scan == HeaderScan::complete ? HeadOutcome::Complete : HeadOutcome::TooLarge;
}

// The wait right after a reply: a receive on the loop's ring, which brings
// the next request's first bytes with it (into arrived), or where the ring
// has no receives (or no buffer left) the readiness poller's wait. No error
// when bytes came or may have; eof when the client closed.
asio::awaitable<error_code> awaitAfterReply(Connection& conn, Received& arrived) {
  if (conn.ring.receives()) {
    arrived = co_await conn.ring.asyncReceive(conn.receiving, conn.socket.native_handle(),
                                              conn.socket.get_executor(), asio::deferred);
    if (arrived.result > 0) {
      // Fewer bytes than the buffer held: the socket is empty.
      if (static_cast<std::size_t>(arrived.result) < SubmissionRing::kReceiveBytes) conn.readiness.readEmpty();
      co_return error_code{};
    }
    if (arrived.result == 0) co_return asio::error::eof;
    if (arrived.result == -ECANCELED) co_return asio::error::operation_aborted;
    if (arrived.result != -ENOBUFS) co_return error_code(-arrived.result, boost::system::system_category());
  }
  auto [ec] = co_await conn.poller.asyncReadable(conn.readiness, conn.socket, kNoThrow);
  co_return ec;
}

// Serves the connection request after request, from where it last parked
// (resumed: the parked wait's outcome) or from its start, until it closes or
// parks again.
asio::awaitable<void> serveConnection(Ref<Connection> c, std::optional<error_code> resumed) {
  Connection& conn = *c;
  const Settings& settings = conn.context->settings;
  const std::size_t limit = conn.held.max_size();
  // Ends the connection on every way out but parking.
  struct Ending {
    Connection& conn;
    bool parked = false;
    ~Ending() {
      if (!parked) conn.finish();
    }
  } ending{conn};
  TimedSocket stream(conn.socket, conn.ring.available() ? &conn.ring : nullptr);
  // Starts empty and grows with what the client sends, never past the header
  // limit: a request's head, a chunk line and a trailer section all fit in it
  // or are refused.
  beast::flat_buffer buffer(std::move(conn.held));

  bool afterReply = false;
  bool headGoesOn = false;  // back from a yield in the middle of a head
  Received arrived;         // what a receive after a reply brought
  for (;;) {
    // Until a request's first byte the idle time-out applies (on a new
    // connection as between requests); from then on its head must be whole
    // within the header time-out, and the request within its read time-out.
    if (!headGoesOn && (!resumed || conn.phase == Connection::Phase::AwaitRequest)) {
      std::size_t scanned = 0;
      dropEmptyLines(buffer, scanned);
      if (resumed || buffer.size() == 0) {
        const Wait wait = awaitRequest(conn, buffer, settings.idleTimeout,
                                       afterReply ? std::optional(stream.sendBegan()) : std::nullopt, resumed,
                                       arrived.bytes());
        resumed.reset();
        if (arrived.buffer != Received::kNoBuffer) {
          conn.ring.giveBack(arrived);
          arrived = Received{};
        }
        if (wait == Wait::End) co_return;
        if (wait == Wait::Park && afterReply) {
          afterReply = false;
          conn.beginAfterReply(stream.sendBegan() + kAfterReplyWait);
          conn.deadlines.watch(conn, WaitDeadlines::List::AfterReply, conn.socket.get_executor());
          conn.cancellable = true;
          const error_code ec = co_await awaitAfterReply(conn, arrived);
          conn.cancellable = false;
          const bool cooled = conn.endAfterReply();
          if (!cooled || !ec) {
            resumed = ec == asio::error::operation_aborted && conn.timedOut ? error_code(beast::error::timeout) : ec;
            conn.phase = Connection::Phase::AwaitRequest;
            continue;  // the request's first bytes, or the end
          }
        }
        if (wait == Wait::Park) {
          ending.parked = true;
          park(std::move(c), Connection::Phase::AwaitRequest, WaitDeadlines::List::Idle);
          co_return;
        }
        afterReply = false;
        continue;  // empty lines, or the request's first bytes
      }
      conn.started = Clock::now();
      conn.scanned = 0;
      conn.beginWait(conn.started + std::min(settings.headerTimeout, settings.readTimeout));
    }
    const HeadOutcome head = readHead(conn, buffer, limit, resumed);
    resumed.reset();
    headGoesOn = head == HeadOutcome::Yield;
    if (headGoesOn) {
      co_await asio::post(conn.socket.get_executor(), asio::deferred);
      continue;
    }
    if (head == HeadOutcome::Park) {
      conn.held = std::move(buffer);
      ending.parked = true;
      park(std::move(c), Connection::Phase::ReadHead, WaitDeadlines::List::Head);
      co_return;
    }
    if (head == HeadOutcome::Failed) co_return;
    if (head == HeadOutcome::TooLarge) {
      // What the head held goes before the reply, not after the linger.
      buffer.clear();
      buffer.shrink_to_fit();
      const SendDeadline deadline{Clock::now() + settings.writeTimeout, settings.progressTimeout};
      co_await sendAll(stream, kHeaderTooLarge, {}, deadline);
      co_await closeGently(stream);
      co_return;
    }
    const AfterReply next = co_await serveRequest(stream, buffer, *conn.context, conn.peer, conn.started);
    if (next == AfterReply::Keep) {
      afterReply = true;
      continue;
    }
    if (next == AfterReply::Close) co_await closeGently(stream);
    co_return;
  }
}

}  // namespace

void startConnection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context, unsigned loop) {
  error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  socket.native_non_blocking(true, ignored);  // every read and send is a non-blocking system call
  const std::size_t limit = context->settings.maxHeaderBytes + 4096;
  auto c = Ref<Connection>::adopt(new Connection(std::move(socket), std::move(context), limit));
  c->peer = peer;
  c->loop = loop;
  auto executor = c->socket.get_executor();
  asio::co_spawn(executor, serveConnection(std::move(c), std::nullopt), logFailure);
}

}  // namespace mossgate::http
