// File-system calls on paths held as byte strings. A path holding a NUL byte
// is never cut at the NUL: every call here fails with EINVAL for it.
// Errors are errno values; describeError words them the way messages show
// them: "stat /srv/a.txt: no such file or directory".
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace mossgate::base {

// 0 or an errno value.
int statPath(std::string_view path, struct stat& st, bool followLinks);

// An open descriptor (close-on-exec) or -errno.
int openPath(std::string_view path, int flags, mode_t mode = 0);

int removePath(std::string_view path);
int renamePath(std::string_view from, std::string_view to);

// "op path: reason", the reason being the system's text in lower case.
std::string describeError(std::string_view op, std::string_view path, int err);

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
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; 0 or an errno value.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace mossgate::base
