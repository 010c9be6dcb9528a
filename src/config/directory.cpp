/*
 * Settles which directory is served. validateDirectory makes the configured text absolute, then
 * checks in turn that it exists, is a directory and can be read to its end; the first check that
 * fails prints a warning and hands over to getCurrentDir. workingDirectory supplies both the base
 * for relative paths and that fallback.
 */
#include "config/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/sys_file.h"

namespace mossgate::config {
namespace {

constexpr std::string_view kFallback = "将使用当前工作目录替代\n";

// Reads every entry of the directory once, keeping none.
boost::system::result<void, base::SysError> readWholeDirectory(const std::string& path) {
  auto fd = base::openPath(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::SysError{fd.error(), "open", path};
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return base::SysError{base::errnoCode(errno), "fdopendir", path};
  fd->release();  // the directory stream owns it now
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    if (::readdir(dir) != nullptr) continue;
    // Saved before closedir, which may overwrite errno.
    err = errno;
    break;
  }
  ::closedir(dir);
  if (err != 0) return base::SysError{base::errnoCode(err), "readdirent", path};
  return {};
}

}  // namespace

WorkingDirectory workingDirectory() {
  const auto dot = base::statPath(".", base::Links::Follow);
  if (!dot) return base::SysError{dot.error(), "stat", "."};
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    const auto st = base::statPath(pwd, base::Links::Follow);
    // PWD is inherited text and may be stale. Inode numbers are unique only within one file
    // system, so the device must match as well.
    if (st && st->st_dev == dot->st_dev && st->st_ino == dot->st_ino) return base::cleanPath(pwd);
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return base::cleanPath(buf.data());
    // ERANGE means the path did not fit: the buffer doubles, 4096 to 8192 and so on, and getcwd is
    // tried again.
    if (errno != ERANGE) return base::SysError{base::errnoCode(errno), "getwd", ""};
    buf.resize(buf.size() * 2);
  }
}

std::string getCurrentDir() {
  WorkingDirectory wd = workingDirectory();
  if (!wd) base::logFatal("无法获取当前工作目录: " + base::describe(wd.error()));
  return std::move(*wd);
}

std::string validateDirectory(std::string_view configured, const LinePrinter& print) {
  const std::string given = configured.empty() ? std::string(".") : std::string(configured);

  std::string absolute;
  if (given.front() == '/') {
    absolute = base::cleanPath(given);
  } else {
    const WorkingDirectory wd = workingDirectory();
    if (!wd) {
      print("警告: 无法获取绝对路径: " + given + " - " + base::describe(wd.error()) + "\n");
      // getCurrentDir looks the working directory up again, and ends the process if that fails
      // too.
      return getCurrentDir();
    }
    absolute = base::joinPath(*wd, given);
  }

  const auto st = base::statPath(absolute, base::Links::Follow);
  if (!st) {
    if (st.error() == boost::system::errc::no_such_file_or_directory) {
      print("警告: 服务目录不存在: " + absolute + "\n");
    } else {
      print("警告: 访问目录时出错: " + absolute + " - " + base::describe({st.error(), "stat", absolute}) + "\n");
    }
    print(kFallback);
    return getCurrentDir();
  }
  if (!S_ISDIR(st->st_mode)) {
    print("警告: 指定路径不是目录: " + absolute + "\n");
    print(kFallback);
    return getCurrentDir();
  }
  // Opening and reading it tests the access this process really has, which the mode from stat
  // alone would not show.
  if (const auto read = readWholeDirectory(absolute); !read) {
    print("警告: 无权限访问目录: " + absolute + " - " + base::describe(read.error()) + "\n");
    print(kFallback);
    return getCurrentDir();
  }
  return absolute;
}

std::string validateDirectory(std::string_view configured) {
  return validateDirectory(configured, [](std::string_view text) { base::printOut(text); });
}

}  // namespace mossgate::config
