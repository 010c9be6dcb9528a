#include "base/sys_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mossgate::base {
namespace {

// A NUL-terminated copy, or nothing when the path holds a NUL of its own.
bool toCString(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

}  // namespace

int statPath(std::string_view path, struct stat& st, bool followLinks) {
  std::string c;
  if (!toCString(path, c)) return EINVAL;
  const int rc = followLinks ? ::stat(c.c_str(), &st) : ::lstat(c.c_str(), &st);
  return rc == 0 ? 0 : errno;
}

int openPath(std::string_view path, int flags, mode_t mode) {
  std::string c;
  if (!toCString(path, c)) return -EINVAL;
  int fd;
  do {
    fd = ::open(c.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd >= 0 ? fd : -errno;
}

int removePath(std::string_view path) {
  std::string c;
  if (!toCString(path, c)) return EINVAL;
  return ::unlink(c.c_str()) == 0 ? 0 : errno;
}

int renamePath(std::string_view from, std::string_view to) {
  std::string a, b;
  if (!toCString(from, a) || !toCString(to, b)) return EINVAL;
  return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
}

std::string errorText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string describeError(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out += op;
  out += ' ';
  out += path;
  out += ": ";
  out += errorText(err);
  return out;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace mossgate::base
