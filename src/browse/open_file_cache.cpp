#include "browse/open_file_cache.h"

#include <fcntl.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace mossgate::browse {
namespace {

using Clock = std::chrono::steady_clock;

// Few slots: the files worth keeping are the few that are asked for again and
// again; a descriptor unused for a while is closed, so that a deleted file's
// space is not held for long.
constexpr std::size_t kSlots = 32;
constexpr auto kIdleClose = std::chrono::seconds(10);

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
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    closeIdle(now);
    Slot& slot = slotFor(path);
    if (!slot.file || slot.path != path || !sameFile(slot.st, pathStat)) return std::nullopt;
    slot.used = now;
    return ServedFile{slot.file, pathStat};
  }

  void keep(std::string_view path, const ServedFile& opened) {
    std::lock_guard lock(mutex_);
    Slot& slot = slotFor(path);
    slot.path.assign(path);
    slot.file = opened.file;
    slot.st = opened.st;
    slot.used = Clock::now();
  }

 private:
  Slot& slotFor(std::string_view path) { return slots_[std::hash<std::string_view>{}(path) % kSlots]; }

  void closeIdle(Clock::time_point now) {
    if (now - lastSweep_ < std::chrono::seconds(1)) return;
    lastSweep_ = now;
    for (Slot& slot : slots_)
      if (slot.file && now - slot.used > kIdleClose) slot = Slot{};
  }

  std::mutex mutex_;
  std::array<Slot, kSlots> slots_;
  Clock::time_point lastSweep_;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::optional<ServedFile> openForServing(std::string_view path, const struct stat& pathStat) {
  const bool keepable = S_ISREG(pathStat.st_mode);
  if (keepable) {
    if (auto cached = cache().find(path, pathStat)) return cached;
  }
  // Non-blocking, so a FIFO in the tree opens at once (and is refused as a
  // file that cannot seek) instead of holding this thread until a writer
  // comes; for regular files the flag changes nothing.
  auto fd = base::openPath(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  ServedFile opened{std::make_shared<const base::FileDescriptor>(std::move(*fd)), {}};
  if (::fstat(opened.fd(), &opened.st) != 0) return std::nullopt;
  // The open may have found another file than the stat did; keep what the
  // descriptor itself describes, and only when the two agree.
  if (keepable && S_ISREG(opened.st.st_mode) && sameFile(opened.st, pathStat)) cache().keep(path, opened);
  return opened;
}

}  // namespace mossgate::browse
