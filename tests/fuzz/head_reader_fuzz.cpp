// Reads each input as a request head both ways, by the everyday head's walk
// and by Beast's parser. A head the walk takes that the parser reads
// otherwise (another method, target, version, length, field or framing name,
// or a body) is a finding; so is a declined head that leaves fields behind.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/head_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = mossgate::testing::readHeadBothWays({reinterpret_cast<const char*>(data), size});
  if (!r.difference.empty()) {
    std::fprintf(stderr, "the two readings differ: %s\n", r.difference.c_str());
    __builtin_trap();
  }
  return 0;
}
