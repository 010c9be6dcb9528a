/*
 * Wraps system calls on paths and hands failures back as error codes. Each path goes through
 * toCString first, so one with a NUL inside is refused before the system sees it. The errno of a
 * failed call is then turned into a code at once. openPath gives its descriptor to a
 * FileDescriptor, which closes it; describe and errorText put failures into words.
 */
#include "base/sys_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace mossgate::base {
namespace {

// A NUL-terminated copy of a path, on the stack when it fits (every path
// the system would take does), else on the heap.
class CPath {
 public:
  explicit CPath(std::string_view path) {
    // Strictly less, to leave room for the closing NUL.
    if (path.size() < sizeof stack_) {
      path.copy(stack_, path.size());
      stack_[path.size()] = '\0';
      text_ = stack_;
    } else {
      heap_.assign(path);
      text_ = heap_.c_str();
    }
  }
  // text_ may point into this object's own stack_, so a member-by-member copy would point into the
  // other object.
  CPath(const CPath&) = delete;
  CPath& operator=(const CPath&) = delete;
  const char* c_str() const { return text_; }

 private:
  char stack_[PATH_MAX];
  std::string heap_;
  const char* text_;
};

// A NUL-terminated copy, or nothing when the path holds a NUL of its own.
std::optional<CPath> toCString(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  // Built in place inside the optional, as a CPath can be neither copied nor moved.
  return std::optional<CPath>(std::in_place, path);
}

// Reads errno, so nothing that may change it can come between the system call and this.
Result<void> voidResult(int rc) {
  if (rc == 0) return {};
  return errnoCode(errno);
}

}  // namespace

error_code errnoCode(int err) { return {err, boost::system::system_category()}; }

Result<struct stat> statPath(std::string_view path, Links links) {
  const auto c = toCString(path);
  if (!c) return errnoCode(EINVAL);
  struct stat st {};
  // With NoFollow a symbolic link is described itself, not what it points to.
  const int rc = links == Links::Follow ? ::stat(c->c_str(), &st) : ::lstat(c->c_str(), &st);
  if (rc != 0) return errnoCode(errno);
  return st;
}

Result<FileDescriptor> openPath(std::string_view path, int flags, mode_t mode) {
  const auto c = toCString(path);
  if (!c) return errnoCode(EINVAL);
  int fd;
  do {
    fd = ::open(c->c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoCode(errno);
  return FileDescriptor(fd);
}

Result<void> removePath(std::string_view path) {
  const auto c = toCString(path);
  if (!c) return errnoCode(EINVAL);
  return voidResult(::unlink(c->c_str()));
}

Result<void> renamePath(std::string_view from, std::string_view to) {
  const auto a = toCString(from), b = toCString(to);
  if (!a || !b) return errnoCode(EINVAL);
  return voidResult(::rename(a->c_str(), b->c_str()));
}

std::string errorText(int err) {
  char buf[256];
  // The GNU form may return a fixed string and leave buf unfilled, so only the returned pointer is
  // used.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  std::string out(text);
  for (char& ch : out) ch = asciiLower(ch);
  return out;
}

std::string describe(const SysError& e) {
  // Both categories carry errno values. A code of another category supplies its own message, whose
  // case is left as it is.
  const bool isErrno = e.code.category() == boost::system::system_category() ||
                       e.code.category() == boost::system::generic_category();
  const std::string reason = isErrno ? errorText(e.code.value()) : e.code.message();
  std::string out;
  out.reserve(e.op.size() + e.path.size() + 2 + reason.size() + 1);
  out += e.op;
  if (!e.path.empty()) {
    out += ' ';
    out += e.path;
  }
  out += ": ";
  out += reason;
  return out;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  // On a self-move, close would end the very descriptor that release is to hand over.
  if (this != &o) {
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { (void)close(); }

Result<void> FileDescriptor::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  // Emptied even when close fails, so that the destructor does not close the number again after
  // another open has received it. The assignment leaves errno as it was for voidResult.
  fd_ = -1;
  return voidResult(rc);
}

}  // namespace mossgate::base
