#include "upload/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace mossgate::upload {
namespace {

std::string randomSuffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(12, '0');
  for (char& c : out) c = kDigits[engine() % 36];
  return out;
}

std::string hiddenName() { return ".mossgate-upload-" + randomSuffix(); }

constexpr int kCreateAttempts = 100;

// The descriptor's name in /proc, through which an unnamed file can be linked
// without the privilege that linkat(AT_EMPTY_PATH) asks for.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int openAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

ReplacementFile::~ReplacementFile() { abandon(); }

ReplacementFile::Outcome ReplacementFile::open(std::string_view directory, std::string_view destination) {
  directory_ = directory;
  destination_ = destination;
  name_ = destination.substr(destination.rfind('/') + 1);
  mode_t keepMode = 0;
  if (const auto st = base::statPath(destination, base::Links::NoFollow)) {
    if (S_ISDIR(st->st_mode)) return base::SysError{base::errnoCode(EISDIR), "open", destination_};
    if (S_ISLNK(st->st_mode)) {
      // A link is replaced, not written through; but a link to a directory
      // stands for that directory, which an upload never replaces.
      const auto target = base::statPath(destination, base::Links::Follow);
      if (target && S_ISDIR(target->st_mode))
        return base::SysError{base::errnoCode(EISDIR), "open", destination_};
    }
    if (S_ISREG(st->st_mode)) {
      // An in-place create would need to write the old file; ask the same of
      // the replacement, and keep its permission bits.
      const auto probe = base::openPath(destination, O_WRONLY | O_NOCTTY | O_NONBLOCK);
      if (!probe) return base::SysError{probe.error(), "open", destination_};
      keepMode = st->st_mode & 0777;
    }
  } else if (st.error() != boost::system::errc::no_such_file_or_directory) {
    return base::SysError{st.error(), "open", destination_};
  }

  // The directory stays open: the file is made, named and synced through it.
  auto dir = base::openPath(directory, O_RDONLY | O_DIRECTORY);
  if (!dir) return base::SysError{dir.error(), "open", destination_};
  dir_ = std::move(*dir);

  if (calls_.unnamedFirst) {
    // Any failure here (a file system without unnamed files, an old kernel)
    // leaves the hidden file below to say what is wrong, if anything.
    base::FileDescriptor fd(openAt(dir_.get(), ".", O_TMPFILE | O_WRONLY, 0666));
    struct stat linkable {};
    if (fd.get() >= 0 && ::lstat(procPath(fd.get()).c_str(), &linkable) == 0) {
      fd_ = std::move(fd);
      unnamed_ = true;
    }
  }
  for (int attempt = 0; !unnamed_ && attempt < kCreateAttempts; ++attempt) {
    std::string candidate = hiddenName();
    base::FileDescriptor fd(openAt(dir_.get(), candidate, O_CREAT | O_EXCL | O_WRONLY | O_NOCTTY, 0666));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) {
      const int err = errno;
      abandon();
      return base::SysError{base::errnoCode(err), "open", destination_};
    }
    fd_ = std::move(fd);
    temporary_ = std::move(candidate);
    break;
  }
  if (fd_.get() < 0) {
    abandon();
    return base::SysError{base::errnoCode(EEXIST), "open", destination_};
  }
  if (keepMode != 0) (void)::fchmod(fd_.get(), keepMode);
  return {};
}

ReplacementFile::Outcome ReplacementFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError{base::errnoCode(errno), "write", destination_};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += n;
  }
  return {};
}

std::optional<ReplacementFile::DataSync> ReplacementFile::dataSync() const {
  if (fd_.get() < 0) return std::nullopt;
  base::FileDescriptor own(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (own.get() < 0) return std::nullopt;
  return DataSync(std::move(own), calls_.syncData, destination_);
}

ReplacementFile::Outcome ReplacementFile::DataSync::run() const {
  if (syncData_(fd_.get()) != 0) return base::SysError{base::errnoCode(errno), "sync", destination_};
  return {};
}

ReplacementFile::Outcome ReplacementFile::commit() {
  if (fd_.get() < 0) return base::SysError{base::errnoCode(EBADF), "rename", destination_};
  // The data first: once the name is in place it must never stand for bytes
  // that a power cut could still take away.
  if (calls_.syncData(fd_.get()) != 0) {
    const int err = errno;
    abandon();
    return base::SysError{base::errnoCode(err), "sync", destination_};
  }
  if (unnamed_) {
    // An unnamed file cannot be renamed: it is linked under a hidden name of
    // its own first (a link never replaces an existing name).
    const std::string from = procPath(fd_.get());
    for (int attempt = 0; temporary_.empty() && attempt < kCreateAttempts; ++attempt) {
      std::string candidate = hiddenName();
      if (::linkat(AT_FDCWD, from.c_str(), dir_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(candidate);
      } else if (errno != EEXIST) {
        const int err = errno;
        abandon();
        return base::SysError{base::errnoCode(err), "link", destination_};
      }
    }
    if (temporary_.empty()) {
      abandon();
      return base::SysError{base::errnoCode(EEXIST), "link", destination_};
    }
  }
  if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name_.c_str()) != 0) {
    const int err = errno;
    std::string paths = directory_;
    if (paths.empty() || paths.back() != '/') paths += '/';
    paths += temporary_;
    paths += ' ';
    paths += destination_;
    abandon();
    return base::SysError{base::errnoCode(err), "rename", std::move(paths)};
  }
  temporary_.clear();
  (void)fd_.close();
  // The new name is only as durable as the directory that holds it.
  if (calls_.syncDirectory(dir_.get()) != 0) {
    const int err = errno;
    abandon();
    return base::SysError{base::errnoCode(err), "sync", directory_};
  }
  (void)dir_.close();
  return {};
}

void ReplacementFile::abandon() {
  (void)fd_.close();
  if (!temporary_.empty() && dir_.get() >= 0) (void)::unlinkat(dir_.get(), temporary_.c_str(), 0);
  temporary_.clear();
  (void)dir_.close();
}

}  // namespace mossgate::upload
