#include "browse/directory_listing_rows.h"

#include <cstring>
#include <stdexcept>

namespace mossgate::browse {

std::uint32_t ListingRows::keepName(std::string_view name) {
  if (kBlockSize - used_ < name.size() + 1) {
    // Row records hold 32-bit places: 4 GiB of names, some 100 million entries.
    if (blocks_.size() >= (std::uint64_t{1} << 32) / kBlockSize) throw std::length_error("directory listing too large");
    // An empty name marks the rest of a block as unused (real names are never empty).
    if (used_ < kBlockSize) blocks_.back()[used_] = '\0';
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  const auto where = static_cast<std::uint32_t>((blocks_.size() - 1) * kBlockSize + used_);
  used_ += name.size() + 1;
  return where;
}

std::uint32_t ListingRows::nextName(std::uint32_t at) const {
  at += static_cast<std::uint32_t>(std::strlen(nameAt(at)) + 1);
  if (at % kBlockSize != 0 && *nameAt(at) == '\0') at += static_cast<std::uint32_t>(kBlockSize - at % kBlockSize);
  return at;
}

void ListingRows::release() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  std::vector<ListingRow>().swap(rows_);
  used_ = kBlockSize;
}

}  // namespace mossgate::browse
