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

ReplacementFile::Outcome ReplacementFile::open(std::string_view directory, std::string_view destination) {
  destination_ = destination;
  mode_t keepMode = 0;
  if (const auto st = base::statPath(destination, base::Links::NoFollow)) {
    if (S_ISDIR(st->st_mode)) return base::SysError{base::errnoCode(EISDIR), "open", destination_};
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

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate(directory);
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate += ".mossgate-upload-";
    candidate += randomSuffix();
    auto fd = base::openPath(candidate, O_CREAT | O_EXCL | O_WRONLY | O_NOCTTY, 0666);
    if (!fd && fd.error() == boost::system::errc::file_exists) continue;
    if (!fd) return base::SysError{fd.error(), "open", destination_};
    fd_ = std::move(*fd);
    temporary_ = std::move(candidate);
    if (keepMode != 0) (void)::fchmod(fd_.get(), keepMode);
    return {};
  }
  return base::SysError{base::errnoCode(EEXIST), "open", destination_};
}

ReplacementFile::Outcome ReplacementFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError{base::errnoCode(errno), "write", destination_};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ReplacementFile::close() { (void)fd_.close(); }

ReplacementFile::Outcome ReplacementFile::commit() {
  close();
  if (temporary_.empty()) return base::SysError{base::errnoCode(EBADF), "rename", destination_};
  if (const auto renamed = base::renamePath(temporary_, destination_); !renamed) {
    base::SysError failure{renamed.error(), "rename", temporary_ + " " + destination_};
    abandon();
    return failure;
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
