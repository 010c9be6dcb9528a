// Writes a file that replaces its destination only once it is whole and on
// stable storage. The bytes go into an unnamed file in the destination's
// directory (O_TMPFILE) where the file system offers one, so that nothing of
// an unfinished upload has a name, whatever ends the process; elsewhere into
// a new hidden file beside it (".mossgate-upload-" and a random suffix,
// created exclusively). Either is made 0666 less the file-creation mask.
//
// Commit makes the replacement durable before anyone is told it is stored:
// the file's data is synced, the file then takes the destination's name (an
// unnamed file is first linked under a hidden name, then renamed), and the
// directory is synced so that the new name survives a power cut too. While
// the bytes are being written, the writer may have what it has written so
// far synced on another thread (dataSync), so that the final sync finds
// little left to write and flush.
//
// An existing file is therefore never truncated or half-written, and a
// symbolic link at the destination is replaced, never written through.
// Refusals keep the forms an in-place create would give: a destination that
// is a directory, or a link to one, is "open <dest>: is a directory", one
// that exists but may not be written is "open <dest>: permission denied", a
// name holding a NUL byte is "open <dest>: invalid argument".
#pragma once
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/sys_file.h"

namespace mossgate::upload {

// The calls that decide whether a replacement is durable, and whether an
// unnamed file is tried first. Tests replace them to see a failed sync, or
// the named fallback, handled as the program would handle them.
struct FileCalls {
  int (*syncData)(int fd) = ::fdatasync;
  int (*syncDirectory)(int fd) = ::fsync;
  bool unnamedFirst = true;
};

class ReplacementFile {
 public:
  explicit ReplacementFile(FileCalls calls = {}) : calls_(calls) {}
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Abandons the replacement unless it was committed: the unnamed file goes
  // with its descriptor, a hidden one is removed.
  ~ReplacementFile();

  using Outcome = boost::system::result<void, base::SysError>;

  // Prepares to replace destination, a direct child of directory. A failure
  // names "open" and the destination ("open /srv/a: is a directory").
  Outcome open(std::string_view directory, std::string_view destination);

  // Writes all of bytes; a failure names "write" and the destination.
  Outcome write(std::string_view bytes);

  // Syncs the data, puts the file in the destination's place and syncs the
  // directory. A failed data sync is "sync <dest>: <reason>" and leaves the
  // destination as it was; a failed link or rename names "link" or "rename"
  // ("rename <hidden> <dest>: <reason>"); a failed directory sync is
  // "sync <directory>: <reason>", with the new file already in place (the old
  // one cannot be brought back). Every failure abandons what is left.
  Outcome commit();

  // A sync of the data written so far that another thread runs while the
  // writing goes on. It holds a descriptor of its own, so the file may be
  // committed or abandoned meanwhile. A failure is "sync <dest>: <reason>",
  // and the replacement can then no longer be committed: the failure may
  // not show again at commit's own sync, so the caller must give up.
  class DataSync {
   public:
    Outcome run() const;

   private:
    friend class ReplacementFile;
    DataSync(base::FileDescriptor fd, int (*syncData)(int), std::string destination)
        : fd_(std::move(fd)), syncData_(syncData), destination_(std::move(destination)) {}
    base::FileDescriptor fd_;
    int (*syncData_)(int);
    std::string destination_;
  };
  // None when no descriptor could be had for it (the commit's sync is then
  // all there is), or when the file is not open.
  std::optional<DataSync> dataSync() const;

  // Bytes written so far.
  std::int64_t written() const { return written_; }

  // Closes and removes the file; the destination stays as it was.
  void abandon();

  // Whether the bytes go into an unnamed file (as opposed to a hidden one).
  bool unnamed() const { return unnamed_; }

 private:
  FileCalls calls_;
  std::string directory_;
  std::string destination_;
  std::string name_;       // the destination's name in directory_
  std::string temporary_;  // the hidden file's name in directory_; empty while unnamed, and once done
  bool unnamed_ = false;
  base::FileDescriptor dir_;
  base::FileDescriptor fd_;
  std::int64_t written_ = 0;  // bytes written so far
};

}  // namespace mossgate::upload
