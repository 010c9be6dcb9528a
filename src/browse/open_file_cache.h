// Descriptors of files recently served, kept open between requests so that a
// download of an unchanged file costs a stat by path instead of an open, an
// fstat and a close.
//
// Why a cached descriptor never serves a stale file: every request stats the
// path afresh, after the request has arrived, and a cached descriptor is used
// only when that stat names the same file in the same state as the fstat the
// descriptor was opened with: device and inode (a file renamed over or
// re-created is another inode), type and permission bits, owner and group,
// size, and the modification and status-change times to the nanosecond (any
// write changes the first, any chmod, chown, ACL or link change the second).
// The bytes are always read through the descriptor or its mapping, which
// both show the inode's current contents, so even a rewrite in place that
// kept size and times would be served as it is now. A file that cannot be
// stat'ed by path is not served from the cache at all: the caller answers
// from its stat failure.
#pragma once
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/sys_file.h"
#include "http/asio.h"

namespace mossgate::browse {

// An open file. A small one the cache keeps is also mapped whole, read-only
// and shared: its replies are sent from its pages, with no read of their own.
// The mapping shows the file as it is at each moment, as a read would; a file
// that has shrunk by whole pages fails the send there (EFAULT, never a
// signal), and the reply reads what is left.
class OpenFile {
 public:
  explicit OpenFile(base::FileDescriptor fd) : fd_(std::move(fd)) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_.get(); }
  std::span<const char> mapped() const { return mapped_; }
  // Maps the first size bytes (the whole file as its fstat saw it) when
  // that is a small reply's body; else, or when the system refuses, the
  // file stays unmapped.
  void mapSmall(std::int64_t size);

 private:
  base::FileDescriptor fd_;
  std::span<const char> mapped_;
};

struct ServedFile {
  std::shared_ptr<const OpenFile> file;  // shared with the cache; closed when both let go
  struct stat st {};                     // as of this request
  int fd() const { return file->fd(); }
  // The mapping to send from: only for a file that this request's stat shows
  // unchanged (contents and status) for the seconds before now, the wall
  // clock's. Within its last page a mapping reads zeros where the file has
  // shrunk; a read of a file being changed sees the short end, and the
  // reply fails as it must.
  std::span<const char> mappedAtRest(std::time_t now) const;
  static std::time_t wallClockNow();  // to the second, without a system call
};

// The descriptors kept by one event loop, for its own requests only: no lock.
// An Asio service of the loop's io_context, so it goes with the loop. Few
// slots: the files worth keeping are the few that are asked for again and
// again. A descriptor unused for a moment is closed by the cache's own sweep
// (a timer of the loop, running only while something is kept), whether or
// not more requests come, so that a deleted file's space is not held and a
// server at rest holds no descriptor of a served file.
class DescriptorCache : public asio::execution_context::service {
 public:
  using key_type = DescriptorCache;
  static asio::execution_context::id id;

  explicit DescriptorCache(asio::execution_context& context);
  ~DescriptorCache() override;

  // The cache of the loop that executor belongs to.
  static DescriptorCache& of(const asio::any_io_executor& executor);

  std::optional<ServedFile> find(std::string_view path, const struct stat& pathStat);
  // The sweep's timer runs on executor, the loop's own.
  void keep(std::string_view path, const ServedFile& opened, const asio::any_io_executor& executor);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 32;
  struct Slot {
    std::string path;
    std::shared_ptr<const OpenFile> file;
    struct stat st {};
    Clock::time_point used;
  };
  void shutdown() override;
  Slot& slotFor(std::string_view path);
  void sweepLater();

  std::array<Slot, kSlots> slots_;
  std::optional<asio::steady_timer> sweeper_;
  bool sweeping_ = false;
};

// The file at path, which the caller has just stat'ed (pathStat, following
// links) and found not to be a directory: the loop's cached descriptor when it
// still describes the same file, else a fresh one (opened read-only,
// non-blocking, and fstat'ed). A failed open or fstat comes back as its
// SysError, for the caller to word. Only regular files are kept.
boost::system::result<ServedFile, base::SysError> openForServing(DescriptorCache& cache, std::string_view path,
                                                                 const struct stat& pathStat,
                                                                 const asio::any_io_executor& executor);

}  // namespace mossgate::browse
