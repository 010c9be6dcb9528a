#include "server/descriptor_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "base/sys_file.h"

namespace mossgate::server {
namespace {

// The kernel's ceiling for one process's descriptors (fs.nr_open); 0 when
// it cannot be read.
rlim_t systemCeiling() {
  const auto fd = base::openPath("/proc/sys/fs/nr_open", O_RDONLY);
  if (!fd) return 0;
  char text[32];
  const ssize_t n = ::read(fd->get(), text, sizeof text);
  if (n <= 0) return 0;
  rlim_t value = 0;
  std::from_chars(text, text + n, value);
  return value;
}

}  // namespace

rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  rlimit wanted{lim.rlim_max, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return wanted.rlim_cur;
  // An unlimited hard limit cannot be the soft one: the kernel's ceiling can.
  if (lim.rlim_max == RLIM_INFINITY) {
    if (const rlim_t ceiling = systemCeiling(); ceiling > lim.rlim_cur) {
      wanted.rlim_cur = ceiling;
      if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return ceiling;
    }
  }
  return lim.rlim_cur;
}

}  // namespace mossgate::server
