#include "browse/open_file_cache.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mossgate::browse {
namespace {

using Clock = std::chrono::steady_clock;

// Few slots: the files worth keeping are the few that are asked for again and
// again. A descriptor unused for a moment is closed by the cache's own
// sweeper, whether or not more requests come, so that a deleted file's space
// is not held and a server at rest holds no descriptor of a served file.
constexpr std::size_t kSlots = 32;
constexpr auto kIdleClose = std::chrono::seconds(2);
constexpr auto kSweepEvery = std::chrono::milliseconds(500);

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct Slot {
  std::string path;
  std::shared_ptr<const base::FileDescriptor> file;
  struct stat st {};
  Clock::time_point used;
};

class Cache {
 public:
  std::optional<ServedFile> find(std::string_view path, const struct stat& pathStat) {
    std::lock_guard lock(mutex_);
    Slot& slot = slotFor(path);
    if (!slot.file || slot.path != path || !sameFile(slot.st, pathStat)) return std::nullopt;
    slot.used = Clock::now();
    return ServedFile{slot.file, pathStat};
  }

  void keep(std::string_view path, const ServedFile& opened) {
    std::lock_guard lock(mutex_);
    Slot& slot = slotFor(path);
    slot.path.assign(path);
    slot.file = opened.file;
    slot.st = opened.st;
    slot.used = Clock::now();
    if (!sweeping_) {
      sweeping_ = true;
      std::thread([this] { sweep(); }).detach();
    } else if (++kept_ == 1) {
      wake_.notify_one();
    }
  }

 private:
  Slot& slotFor(std::string_view path) { return slots_[std::hash<std::string_view>{}(path) % kSlots]; }

  // Runs for the life of the process on a thread of its own; sleeps without
  // waking while nothing is kept.
  void sweep() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, kSweepEvery);
      const auto now = Clock::now();
      std::size_t held = 0;
      for (Slot& slot : slots_) {
        if (slot.file && now - slot.used > kIdleClose) slot = Slot{};
        if (slot.file) ++held;
      }
      if (held == 0) {
        kept_ = 0;
        wake_.wait(lock, [this] { return kept_ > 0; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Slot, kSlots> slots_;
  bool sweeping_ = false;
  std::size_t kept_ = 0;  // keeps since the sweeper last found the cache empty
};

Cache& cache() {
  // Never destroyed: the sweeper thread holds it until the process ends.
  static Cache* const instance = new Cache;
  return *instance;
}

}  // namespace

boost::system::result<ServedFile, base::SysError> openForServing(std::string_view path,
                                                                 const struct stat& pathStat) {
  const bool keepable = S_ISREG(pathStat.st_mode);
  if (keepable) {
    if (auto cached = cache().find(path, pathStat)) return *std::move(cached);
  }
  // Non-blocking, so a FIFO in the tree opens at once (and is refused as a
  // file that cannot seek) instead of holding this thread until a writer
  // comes; for regular files the flag changes nothing.
  auto fd = base::openPath(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::SysError{fd.error(), "open", std::string(path)};
  ServedFile opened{std::make_shared<const base::FileDescriptor>(std::move(*fd)), {}};
  if (::fstat(opened.fd(), &opened.st) != 0)
    return base::SysError{base::errnoCode(errno), "fstat", std::string(path)};
  // The open may have found another file than the stat did; keep what the
  // descriptor itself describes, and only when the two agree.
  if (keepable && S_ISREG(opened.st.st_mode) && sameFile(opened.st, pathStat)) cache().keep(path, opened);
  return opened;
}

}  // namespace mossgate::browse
