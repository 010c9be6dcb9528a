/*
 * Trims the heap when the probe's figures call for it; probe and trim are replaceable functions,
 * and state carries over between looks.
 */
#include "server/memory_trim.h"

#include <malloc.h>

#include <utility>

namespace mossgate::server {
namespace {

HeapUse processHeap() {
  const struct mallinfo2 info = ::mallinfo2();
  return HeapUse{info.uordblks, info.fordblks};
}

}  // namespace

MemoryTrimmer::MemoryTrimmer(TrimSettings settings, Probe probe, Trim trim)
    : settings_(settings),
      probe_(probe ? std::move(probe) : Probe(processHeap)),
      trim_(trim ? std::move(trim) : Trim([] { ::malloc_trim(0); })) {}

bool MemoryTrimmer::look() {
  const HeapUse heap = probe_();
  if (heap.free < settings_.minFreeBytes || heap.free <= heap.inUse) return false;
  // The flag is needed because afterTrim_ holds only zeros until the first trim.
  if (trimmedBefore_ && heap == afterTrim_) return false;
  trim_();
  trimmedBefore_ = true;
  // Probed again, since the next look compares with the heap as trimmed.
  afterTrim_ = probe_();
  return true;
}

}  // namespace mossgate::server
