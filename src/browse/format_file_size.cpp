#include "browse/format_file_size.h"

#include <cstdio>

namespace mossgate::browse {

std::string formatFileSize(std::int64_t size) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char text[64];
  int n = 0;
  // The quotient by a power of two is exact in a double; printf rounds that
  // exact value half to even.
  if (size < kKiB) {
    n = std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(size));
  } else if (size < kMiB) {
    n = std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(size) * (1.0 / 1024));
  } else if (size < kGiB) {
    n = std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(size) * (1.0 / (1024.0 * 1024)));
  } else {
    n = std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(size) * (1.0 / (1024.0 * 1024 * 1024)));
  }
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace mossgate::browse
