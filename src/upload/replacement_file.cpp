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

constexpr int kCreateAttempts = 100;

}  // namespace

ReplacementFile::~ReplacementFile() { abandon(); }

std::string ReplacementFile::open(std::string_view directory, std::string_view destination) {
  destination_ = destination;
  struct stat st {};
  mode_t keepMode = 0;
  if (const int err = base::statPath(destination, st, false); err == 0) {
    if (S_ISDIR(st.st_mode)) return base::describeError("open", destination, EISDIR);
    if (S_ISREG(st.st_mode)) {
      // An in-place create would need to write the old file; ask the same of
      // the replacement, and keep its permission bits.
      const int probe = base::openPath(destination, O_WRONLY | O_NOCTTY | O_NONBLOCK);
      if (probe < 0) return base::describeError("open", destination, -probe);
      ::close(probe);
      keepMode = st.st_mode & 0777;
    }
  } else if (err != ENOENT) {
    return base::describeError("open", destination, err);
  }

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate(directory);
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate += ".mossgate-upload-";
    candidate += randomSuffix();
    const int fd = base::openPath(candidate, O_CREAT | O_EXCL | O_WRONLY | O_NOCTTY, 0666);
    if (fd == -EEXIST) continue;
    if (fd < 0) return base::describeError("open", destination, -fd);
    fd_ = base::FileDescriptor(fd);
    temporary_ = std::move(candidate);
    if (keepMode != 0) (void)::fchmod(fd, keepMode);
    return {};
  }
  return base::describeError("open", destination, EEXIST);
}

int ReplacementFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void ReplacementFile::close() { fd_.close(); }

std::string ReplacementFile::commit() {
  close();
  if (temporary_.empty()) return base::describeError("rename", destination_, EBADF);
  if (const int err = base::renamePath(temporary_, destination_); err != 0) {
    std::string what = base::describeError("rename", temporary_ + " " + destination_, err);
    abandon();
    return what;
  }
  temporary_.clear();
  return {};
}

void ReplacementFile::abandon() {
  close();
  if (temporary_.empty()) return;
  (void)base::removePath(temporary_);
  temporary_.clear();
}

}  // namespace mossgate::upload
