// Gives the allocator's free memory back to the system after a burst. Freed
// blocks stay with the allocator's arenas, so ten thousand connections that
// came and went would keep their memory resident for the life of the
// process. The server looks at the heap every few seconds (look(), run as
// its housekeeping) and, when more of it is free than in use and it has
// changed since the last look that trimmed, trims it.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

namespace mossgate::server {

using namespace std::chrono_literals;

struct HeapUse {
  std::size_t inUse = 0;  // bytes handed out
  std::size_t free = 0;   // bytes the allocator holds but nobody uses
  friend bool operator==(const HeapUse&, const HeapUse&) = default;
};

struct TrimSettings {
  std::chrono::milliseconds interval = 5s;  // between looks at the heap
  std::size_t minFreeBytes = 1 << 20;       // less free than this is left alone
};

class MemoryTrimmer {
 public:
  using Probe = std::function<HeapUse()>;
  using Trim = std::function<void()>;
  // By default the process's heap (mallinfo2) and malloc_trim(0).
  explicit MemoryTrimmer(TrimSettings settings = {}, Probe probe = {}, Trim trim = {});

  // One look; true when it trimmed. Trims when at least minFreeBytes are
  // free, more is free than in use, and the heap is not as the last trim
  // left it (an idle heap is trimmed once, not on every look).
  bool look();

 private:
  TrimSettings settings_;
  Probe probe_;
  Trim trim_;
  bool trimmedBefore_ = false;
  HeapUse afterTrim_;
};

}  // namespace mossgate::server
