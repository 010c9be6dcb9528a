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

// Reads every entry of the directory once, keeping none. Empty on success,
// else the failure's text ("open /srv: permission denied").
std::string readWholeDirectory(const std::string& path) {
  const int fd = base::openPath(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return base::describeError("open", path, -fd);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::describeError("fdopendir", path, err);
  }
  std::string failure;
  for (;;) {
    errno = 0;
    if (::readdir(dir) != nullptr) continue;
    if (errno != 0) failure = base::describeError("readdirent", path, errno);
    break;
  }
  ::closedir(dir);
  return failure;
}

}  // namespace

WorkingDirectory workingDirectory() {
  struct stat dot {};
  if (const int err = base::statPath(".", dot, true)) return {"", base::describeError("stat", ".", err)};
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    if (base::statPath(pwd, st, true) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino)
      return {base::cleanPath(pwd), ""};
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return {base::cleanPath(buf.data()), ""};
    if (errno != ERANGE) return {"", "getwd: " + base::errorText(errno)};
    buf.resize(buf.size() * 2);
  }
}

std::string getCurrentDir() {
  WorkingDirectory wd = workingDirectory();
  if (!wd.error.empty()) base::logFatal("无法获取当前工作目录: " + wd.error);
  return std::move(wd.path);
}

std::string validateDirectory(std::string_view configured, const LinePrinter& print) {
  const std::string given = configured.empty() ? std::string(".") : std::string(configured);

  std::string absolute;
  if (given.front() == '/') {
    absolute = base::cleanPath(given);
  } else {
    const WorkingDirectory wd = workingDirectory();
    if (!wd.error.empty()) {
      print("警告: 无法获取绝对路径: " + given + " - " + wd.error + "\n");
      return getCurrentDir();
    }
    absolute = base::joinPath(wd.path, given);
  }

  struct stat st {};
  if (const int err = base::statPath(absolute, st, true)) {
    if (err == ENOENT) {
      print("警告: 服务目录不存在: " + absolute + "\n");
    } else {
      print("警告: 访问目录时出错: " + absolute + " - " + base::describeError("stat", absolute, err) + "\n");
    }
    print(kFallback);
    return getCurrentDir();
  }
  if (!S_ISDIR(st.st_mode)) {
    print("警告: 指定路径不是目录: " + absolute + "\n");
    print(kFallback);
    return getCurrentDir();
  }
  if (const std::string failure = readWholeDirectory(absolute); !failure.empty()) {
    print("警告: 无权限访问目录: " + absolute + " - " + failure + "\n");
    print(kFallback);
    return getCurrentDir();
  }
  return absolute;
}

std::string validateDirectory(std::string_view configured) {
  return validateDirectory(configured, [](std::string_view text) { base::printOut(text); });
}

}  // namespace mossgate::config
