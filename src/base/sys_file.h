// File-system calls on paths held as byte strings. A path holding a NUL byte
// is never cut at the NUL: every call here fails with EINVAL for it.
// Failures come back as an error_code that keeps the errno; where a message
// needs them, SysError adds the operation and the path, and describe words
// it the way messages show it: "stat /srv/a.txt: no such file or directory".
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace mossgate::base {

using boost::system::error_code;
template <class T>
using Result = boost::system::result<T>;

// An errno value as an error_code of the system category.
error_code errnoCode(int err);

// A failed operation on a path, for a message.
struct SysError {
  error_code code;
  std::string_view op;  // a literal: "open", "stat", "rename", ...
  std::string path;  // empty for a call that names none
};

// "op path: reason", the reason being the system's text in lower case; a
// failure with no path reads "op: reason" ("getwd: no such file or directory").
std::string describe(const SysError& e);

// The system's text for err in lower case ("permission denied").
std::string errorText(int err);

// Owns a descriptor and closes it on every way out.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; closing an empty one succeeds.
  Result<void> close();

 private:
  int fd_ = -1;
};

enum class Links { Follow, NoFollow };

Result<struct stat> statPath(std::string_view path, Links links);

// Opened close-on-exec; EINTR is retried.
Result<FileDescriptor> openPath(std::string_view path, int flags, mode_t mode = 0);

Result<void> removePath(std::string_view path);
Result<void> renamePath(std::string_view from, std::string_view to);

}  // namespace mossgate::base
