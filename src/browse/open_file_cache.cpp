#include "browse/open_file_cache.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>

#include "http/connection_send.h"

namespace mossgate::browse {
namespace {

constexpr auto kIdleClose = std::chrono::seconds(2);
constexpr auto kSweepEvery = std::chrono::milliseconds(500);

// When a descriptor was last used decides only when it is closed, seconds
// later: the kernel's last tick, which costs no clock read, is near enough.
// It counts from the same start as the steady clock.
std::chrono::steady_clock::time_point lastTick() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

OpenFile::~OpenFile() {
  if (!mapped_.empty()) ::munmap(const_cast<char*>(mapped_.data()), mapped_.size());
}

void OpenFile::mapSmall(std::int64_t size) {
  if (!mapped_.empty() || size <= 0 || !http::inlineFileBody(size)) return;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd_.get(), 0);
  if (at != MAP_FAILED) mapped_ = {static_cast<const char*>(at), static_cast<std::size_t>(size)};
}

std::span<const char> ServedFile::mappedAtRest(std::time_t now) const {
  constexpr std::time_t kRest = 2;  // seconds; a second's times are whole seconds on some file systems
  if (st.st_mtim.tv_sec > now - kRest || st.st_ctim.tv_sec > now - kRest) return {};
  return file->mapped();
}

std::time_t ServedFile::wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

asio::execution_context::id DescriptorCache::id;

DescriptorCache::DescriptorCache(asio::execution_context& context) : asio::execution_context::service(context) {}

namespace {
// How many caches have ended: a thread's remembered cache is good only while
// none has (a new loop's context may take an ended one's place in memory).
std::atomic<unsigned> endedCaches{0};
}  // namespace

DescriptorCache::~DescriptorCache() { endedCaches.fetch_add(1, std::memory_order_release); }

DescriptorCache& DescriptorCache::of(const asio::any_io_executor& executor) {
  // A loop asks for its cache on every file request, and the context's
  // look-up of a service takes a mutex: each thread remembers the last.
  struct Last {
    asio::execution_context* context = nullptr;
    DescriptorCache* cache = nullptr;
    unsigned ended = 0;
  };
  thread_local Last last;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  const unsigned ended = endedCaches.load(std::memory_order_acquire);
  if (last.context != &context || last.ended != ended)
    last = {&context, &asio::use_service<DescriptorCache>(context), ended};
  return *last.cache;
}

void DescriptorCache::shutdown() {
  sweeper_.reset();
  for (Slot& slot : slots_) slot = Slot{};
}

DescriptorCache::Slot& DescriptorCache::slotFor(std::string_view path) {
  return slots_[std::hash<std::string_view>{}(path) % kSlots];
}

std::optional<ServedFile> DescriptorCache::find(std::string_view path, const struct stat& pathStat) {
  Slot& slot = slotFor(path);
  if (!slot.file || slot.path != path || !sameFile(slot.st, pathStat)) return std::nullopt;
  slot.used = lastTick();
  return ServedFile{slot.file, pathStat};
}

void DescriptorCache::keep(std::string_view path, const ServedFile& opened, const asio::any_io_executor& executor) {
  Slot& slot = slotFor(path);
  slot.path.assign(path);
  slot.file = opened.file;
  slot.st = opened.st;
  slot.used = lastTick();
  if (!sweeper_) sweeper_.emplace(executor);
  if (!sweeping_) {
    sweeping_ = true;
    sweepLater();
  }
}

void DescriptorCache::sweepLater() {
  sweeper_->expires_after(kSweepEvery);
  sweeper_->async_wait([this](const error_code& ec) {
    if (ec) return;  // the loop is going
    const auto now = Clock::now();
    bool held = false;
    for (Slot& slot : slots_) {
      if (slot.file && now - slot.used > kIdleClose) slot = Slot{};
      held = held || slot.file != nullptr;
    }
    // At rest the sweep stops; the next kept descriptor starts it again.
    if (held) sweepLater();
    else sweeping_ = false;
  });
}

boost::system::result<ServedFile, base::SysError> openForServing(DescriptorCache& cache, std::string_view path,
                                                                 const struct stat& pathStat,
                                                                 const asio::any_io_executor& executor) {
  const bool keepable = S_ISREG(pathStat.st_mode);
  if (keepable) {
    if (auto cached = cache.find(path, pathStat)) return *std::move(cached);
  }
  // Non-blocking, so a FIFO in the tree opens at once (and is refused as a
  // file that cannot seek) instead of holding this thread until a writer
  // comes; for regular files the flag changes nothing.
  auto fd = base::openPath(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::SysError{fd.error(), "open", std::string(path)};
  auto file = std::make_shared<OpenFile>(std::move(*fd));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return base::SysError{base::errnoCode(errno), "fstat", std::string(path)};
  // The open may have found another file than the stat did; keep what the
  // descriptor itself describes, and only when the two agree.
  const bool kept = keepable && S_ISREG(st.st_mode) && sameFile(st, pathStat);
  if (kept) file->mapSmall(st.st_size);
  ServedFile opened{std::move(file), st};
  if (kept) cache.keep(path, opened, executor);
  return opened;
}

}  // namespace mossgate::browse
