#include "http/server.h"


#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/blocking.h"
#include "http/connection.h"
#include "http/readiness.h"
#include "http/submission_ring.h"
#include "base/log.h"
#include "base/sys_file.h"

namespace mossgate::http {
namespace {

using asio::ip::tcp;

// Failures of accept that pass: the process or system is short of something
// for a moment, or the connection died before it was taken.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case ETIMEDOUT: case EPROTO: case ECONNRESET: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

// The server's own failures that are no system call's: their words.
enum class ServerError { invalidPort = 1, notListening };

class ServerErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mossgate.http.server"; }
  std::string message(int value) const override {
    return value == static_cast<int>(ServerError::invalidPort) ? "invalid port" : "the server is not listening";
  }
};

error_code make(ServerError e) {
  static const ServerErrorCategory category;
  return {static_cast<int>(e), category};
}

Server::Result fail(error_code code, std::string_view op, std::string address = {}) {
  return Server::Result(boost::system::in_place_error, base::SysError{code, op, std::move(address)});
}

// Entries in /proc/self/fd, less the one reading it; 0 when unreadable.
std::size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;
}

// How many connections the descriptor limit leaves room for: the soft limit,
// less what is open now (the reactor, the listening socket, standard streams),
// less a spare eighth (at least 16, at most 256) for the files that requests
// open and for the cache of open files.
std::size_t connectionsForDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t spare = std::clamp<std::size_t>(soft / 8, 16, 256);
  const std::size_t used = openDescriptors() + spare;
  return soft > used ? soft - used : 1;
}

// The CPUs this process may run on (at least one).
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Each loop holds five descriptors: its reactor's epoll, event and timer
// descriptors, the readiness poller's set and the submission ring. On a machine with many cores and a small descriptor limit
// the loops would take what connections need, or more than there is: they
// get at most an eighth of the soft limit, and there is always one.
constexpr std::size_t kDescriptorsPerLoop = 5;

unsigned loopsForDescriptors(unsigned cpus) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cpus;
  const std::size_t affordable = static_cast<std::size_t>(limit.rlim_cur) / 8 / kDescriptorsPerLoop;
  return static_cast<unsigned>(std::clamp<std::size_t>(affordable, 1, cpus));
}

}  // namespace

// One event loop: an io_context run by one thread, which serves every
// connection handed to it for the connection's whole life. Nothing in it is
// shared with the other loops but the registry and the handler.
struct Loop {
  explicit Loop(unsigned i) : index(i) {}

  const unsigned index;  // its place among the server's loops

  // The one block the posted drain lives in: at most one is pending. It
  // outlives the io_context, which frees a pending drain when it goes.
  struct alignas(std::max_align_t) DrainSlot {
    std::byte bytes[128];
  } drainSlot;

  asio::io_context ioc{1};

  // Connections the accept thread has taken for this loop and the loop has
  // not started yet. Handed over without an allocation per connection: the
  // accept thread's arena then holds, between the reactor's pooled records,
  // no blocks that are freed later (which would be gaps no trim can give
  // back), only the vectors' storage, which stays for the next burst.
  std::mutex mutex;
  std::vector<tcp::socket> arrived;  // guarded by mutex
  bool drainPosted = false;          // guarded by mutex
  std::vector<tcp::socket> starting;  // the loop's own
};

// Allocates the loop's posted drain in its one slot (and anything larger,
// which it never is, from the heap).
template <typename T>
struct DrainAllocator {
  using value_type = T;
  explicit DrainAllocator(Loop& l) : loop(&l) {}
  template <typename U>
  DrainAllocator(const DrainAllocator<U>& other) noexcept : loop(other.loop) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= sizeof(Loop::DrainSlot) && alignof(T) <= alignof(Loop::DrainSlot))
      return reinterpret_cast<T*>(&loop->drainSlot);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<void*>(p) != &loop->drainSlot) ::operator delete(p);
  }
  friend bool operator==(const DrainAllocator& a, const DrainAllocator& b) { return a.loop == b.loop; }
  Loop* loop;
};

struct Server::Impl {
  Impl(Settings s, Handler h)
      : loopCount(s.threads != 0 ? s.threads : loopsForDescriptors(usableCpus())),
        context(std::make_shared<ConnectionContext>(
            ConnectionContext{s, std::move(h), std::make_unique<ConnectionRegistry>(s.headerPoolBytes, loopCount)})),
        loops(makeLoops(loopCount)),
        acceptor(acceptIoc) {
    // A first socket makes each loop's reactor (its epoll, event and timer
    // descriptors) now rather than at the first connection, and so do the
    // readiness poller its set and the submission ring its ring, so the
    // descriptors held at rest stay as they are once serving starts.
    for (auto& loop : loops) {
      tcp::socket first(loop->ioc);
      asio::use_service<ReadinessPoller>(loop->ioc);
      asio::use_service<SubmissionRing>(loop->ioc).open();
    }
  }

  static std::vector<std::unique_ptr<Loop>> makeLoops(unsigned count) {
    std::vector<std::unique_ptr<Loop>> made;
    for (unsigned i = 0; i < count; ++i) made.push_back(std::make_unique<Loop>(i));
    return made;
  }

  asio::awaitable<void> acceptLoop();
  // Closes the connection that has waited longest for a request, if the
  // server still holds more than it may then.
  void evictOnceLoopsTurn();
  // On the loop's thread: starts the connections handed to it.
  void startArrived(Loop& loop) {
    {
      std::lock_guard lock(loop.mutex);
      std::swap(loop.arrived, loop.starting);
      loop.drainPosted = false;
    }
    for (auto& socket : loop.starting) startConnection(std::move(socket), context, loop.index);
    loop.starting.clear();
  }
  asio::awaitable<void> repeat(std::chrono::milliseconds interval, std::function<void()> job);
  void stopAll() {
    acceptIoc.stop();
    for (auto& loop : loops) loop->ioc.stop();
  }

  const unsigned loopCount;
  std::shared_ptr<const ConnectionContext> context;
  // The first loop also runs the housekeeping.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;
  // The listening socket, on a thread of its own, which hands each new
  // connection to the next loop. Accepting registers the connection with its
  // loop's reactor, whose record of it is pooled for the life of the
  // process; made on this thread, those records come from this thread's
  // arena and never sit between the connections' buffers and frames, whose
  // pages then go back to the system whole once a burst of them has closed.
  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> housekeeping;
  std::string acceptAddress;  // "[::]:8000", for accept errors
  std::size_t maxConnections = 0;  // past this many, the longest idle connection makes room
  std::mutex mutex;
  std::optional<base::SysError> failure;  // why serving ended, when it was not a stop
  std::atomic<bool> stopping{false};
};

asio::awaitable<void> Server::Impl::repeat(std::chrono::milliseconds interval, std::function<void()> job) {
  asio::steady_timer timer(loops.front()->ioc);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec || stopping) co_return;
    // A trim of a heap that has just held a large page can take tens of
    // milliseconds: off the loop, like any other slow work.
    co_await runBlocking(job);
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  const Settings& s = context->settings;
  ConnectionRegistry& registry = *context->registry;
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(acceptIoc);
  for (;;) {
    // Each new connection goes to the next loop in turn.
    Loop& loop = *loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    auto [ec, socket] = co_await acceptor.async_accept(loop.ioc, kNoThrow);
    if (stopping) co_return;
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        // Out of descriptors all the same (files held by requests, another
        // process): the longest idle connection gives its own for the retry.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) registry.evictLongestIdle();
        pause = pause.count() == 0 ? s.acceptRetryFirst : std::min(pause * 2, s.acceptRetryMax);
        base::logLine("http: Accept error: " + base::describe({ec, "accept tcp", acceptAddress + ": accept4"}) +
                "; retrying in " + durationText(pause));
        timer.expires_after(pause);
        co_await timer.async_wait(kNoThrow);
        if (stopping) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        failure = base::SysError{ec, "accept tcp", acceptAddress + ": accept4"};
      }
      stopAll();
      co_return;
    }
    pause = std::chrono::milliseconds{0};
    registry.accepted();
    // A reply's head and its body go out in separate sends; without this the
    // body waits for the client's delayed acknowledgement of the head.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The connection's record and coroutine are made on its own loop's
    // thread, so that they are allocated there too.
    bool post = false;
    {
      std::lock_guard lock(loop.mutex);
      loop.arrived.push_back(std::move(socket));
      post = !std::exchange(loop.drainPosted, true);
    }
    if (post) asio::post(loop.ioc, asio::bind_allocator(DrainAllocator<void>(loop), [this, &loop] { startArrived(loop); }));
    // Descriptors run short before accept fails: the connection that has
    // waited longest for a request makes room, so that a new client is served
    // and the requests being served can still open their files.
    if (registry.connections() > maxConnections) evictOnceLoopsTurn();
  }
}

// The choice waits for every loop to finish what it is running. A client may
// have its reply, and connect again, before the loop that sent the reply has
// gone on to count that connection as waiting; the loop does so within the
// same turn, so after it the connection is among the waiting, idle since its
// reply went out, and it is the one that goes.
void Server::Impl::evictOnceLoopsTurn() {
  auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
  for (auto& loop : loops) {
    asio::post(loop->ioc, [this, left] {
      if (left->fetch_sub(1) != 1) return;
      ConnectionRegistry& registry = *context->registry;
      if (registry.connections() > maxConnections) registry.evictLongestIdle();
    });
  }
}

Server::Server(Settings settings, Handler handler) : impl_(std::make_unique<Impl>(settings, std::move(handler))) {}

Server::~Server() {
  stop();
  error_code ignored;
  impl_->acceptor.close(ignored);
}

Server::Result Server::listen() {
  const std::int64_t port = impl_->context->settings.port;
  if (port < 0 || port > 65535) return fail(make(ServerError::invalidPort), "listen tcp:", "address " + std::to_string(port));
  // What the failures name: ":8000: bind" reads "listen tcp :8000: bind: <reason>".
  const std::string address = ":" + std::to_string(port) + ": ";
  auto& acceptor = impl_->acceptor;
  error_code ec;
  // One dual-stack socket serves IPv6 and IPv4; without IPv6, IPv4 alone.
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail(ec, "listen tcp", address + "socket");
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec, "listen tcp", address + "setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(ec, "listen tcp", address + "bind");
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(ec, "listen tcp", address + "listen");
  }
  const auto local = acceptor.local_endpoint(ec);
  impl_->acceptAddress = std::string(endpoint.address().is_v6() ? "[::]" : "0.0.0.0") + ":" + std::to_string(local.port());
  return {};
}

unsigned short Server::localPort() const {
  error_code ec;
  const auto local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

Server::Result Server::serve() {
  if (!impl_->acceptor.is_open()) return fail(make(ServerError::notListening), "serve");
  impl_->maxConnections = impl_->context->settings.maxConnections;
  if (impl_->maxConnections == 0) impl_->maxConnections = connectionsForDescriptors();
  // Work that may take long (a directory read, a sync to disk) runs here,
  // off the loops; every loop's requests reach it through their context.
  asio::thread_pool blocking(std::max(1u, impl_->context->settings.blockingThreads));
  // Work started in the background (an upload's syncs while its body
  // arrives) has a thread of its own, one piece after another: it never takes
  // the pool's threads from the directory reads and commits that clients wait for.
  asio::thread_pool background(1);
  for (auto& loop : impl_->loops) asio::use_service<BlockingPool>(loop->ioc).attach(&blocking, &background);
  asio::co_spawn(impl_->acceptIoc, impl_->acceptLoop(), asio::detached);
  for (auto& [interval, job] : impl_->housekeeping)
    asio::co_spawn(impl_->loops.front()->ioc, impl_->repeat(interval, job), asio::detached);
  const auto run = [](asio::io_context& ioc) {
    // Connections come and go; the loop runs until stop() or a failure.
    const auto work = asio::make_work_guard(ioc);
    // A failure escaping a completion handler must not end the server.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        base::logLine(std::string("http: serving failed: ") + e.what());
      } catch (...) {
        base::logLine("http: serving failed");
      }
    }
  };
  // A loop's submission ring is ended by the loop's thread (see
  // SubmissionRing::open).
  const auto runLoop = [&run](asio::io_context& ioc) {
    run(ioc);
    asio::use_service<SubmissionRing>(ioc).close();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(run, std::ref(impl_->acceptIoc));
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) threads.emplace_back(runLoop, std::ref(impl_->loops[i]->ioc));
  runLoop(impl_->loops.front()->ioc);
  for (auto& t : threads) t.join();
  // Work still running finishes; none is started any more.
  blocking.stop();
  background.stop();
  blocking.join();
  background.join();
  for (auto& loop : impl_->loops) asio::use_service<BlockingPool>(loop->ioc).attach(nullptr);
  std::lock_guard lock(impl_->mutex);
  if (!impl_->failure) return {};
  return Result(boost::system::in_place_error, *impl_->failure);
}

void Server::every(std::chrono::milliseconds interval, std::function<void()> job) {
  impl_->housekeeping.emplace_back(interval, std::move(job));
}

void Server::stop() {
  impl_->stopping = true;
  impl_->stopAll();
}

}  // namespace mossgate::http
