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
// The bytes are always read through the descriptor, which reads the inode's
// current contents, so even a rewrite in place that kept size and times would
// be served as it is now. A file that cannot be stat'ed by path is not served
// from the cache at all: the caller answers from its stat failure.
#pragma once
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "base/sys_file.h"

namespace mossgate::browse {

struct ServedFile {
  std::shared_ptr<const base::FileDescriptor> file;  // shared with the cache; closed when both let go
  struct stat st {};                                 // as of this request
  int fd() const { return file->get(); }
};

// The file at path, which the caller has just stat'ed (pathStat, following
// links) and found not to be a directory: the cached descriptor when it still
// describes the same file, else a fresh one (opened read-only, non-blocking,
// and fstat'ed). A failed open or fstat comes back as its SysError, for the
// caller to word. Only regular files are kept. Thread-safe.
boost::system::result<ServedFile, base::SysError> openForServing(std::string_view path,
                                                                 const struct stat& pathStat);

}  // namespace mossgate::browse
