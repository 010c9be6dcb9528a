/*
 * Keeps names one after another in fixed-size blocks and hands out 32-bit places for them.
 * nextName walks the names in the order keepName laid them down, with no index: it relies on each
 * name's NUL and on the empty-name mark at a block's unused end.
 */
#include "browse/directory_listing_rows.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace mossgate::browse {

void* mapStorage(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmapStorage(void* p, std::size_t bytes) { ::munmap(p, bytes); }

void ListingRows::BlockFree::operator()(char* block) const {
  if (mapped) unmapStorage(block, kBlockSize);
  else delete[] block;
}

std::uint32_t ListingRows::keepName(std::string_view name) {
  if (kBlockSize - used_ < name.size() + 1) {
    // Row records hold 32-bit places: 4 GiB of names, some 100 million entries.
    if (blocks_.size() >= (std::uint64_t{1} << 32) / kBlockSize) throw std::length_error("directory listing too large");
    // An empty name marks the rest of a block as unused (real names are never empty).
    if (used_ < kBlockSize) blocks_.back()[used_] = '\0';
    const bool mapped = !blocks_.empty();
    std::unique_ptr<char[], BlockFree> block(
        mapped ? static_cast<char*>(mapStorage(kBlockSize)) : new char[kBlockSize], BlockFree{mapped});
    blocks_.push_back(std::move(block));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  // Offset 10 in the second block is place 65546; nameAt splits it again by division and
  // remainder.
  const auto where = static_cast<std::uint32_t>((blocks_.size() - 1) * kBlockSize + used_);
  used_ += name.size() + 1;
  return where;
}

std::uint32_t ListingRows::nextName(std::uint32_t at, std::size_t length) const {
  at += static_cast<std::uint32_t>(length + 1);
  // A name that exactly fills its block leaves no mark, and at is then already the next block's
  // start.
  if (at % kBlockSize != 0 && *nameAt(at) == '\0') at += static_cast<std::uint32_t>(kBlockSize - at % kBlockSize);
  return at;
}

void ListingRows::release() {
  decltype(blocks_)().swap(blocks_);
  Rows().swap(rows_);
  // Counts as a full block, so the next keepName adds one instead of reaching into the empty
  // blocks_.
  used_ = kBlockSize;
}

}  // namespace mossgate::browse
