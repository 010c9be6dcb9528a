// The rows of a directory listing held compactly: every name in one arena of
// fixed-size blocks, one small fixed-size record per row. A directory of a
// million entries costs its names and 24 bytes a row, never a page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace mossgate::browse {

struct ListingRow {
  std::uint32_t nameAt = 0;      // in the arena: block * kBlockSize + offset
  std::uint16_t nameLength = 0;  // a directory entry's name is at most 255 bytes
  bool isDir = false;
  std::int64_t size = 0;      // bytes; not shown for a directory
  std::int64_t modified = 0;  // seconds since the epoch
};

class ListingRows {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  // Keeps a copy of name (followed by a NUL, so that it can be handed to
  // the system) and returns where it stands. name must be shorter than 64 KiB.
  std::uint32_t keepName(std::string_view name);
  // Where the name after the one at at was kept (names are kept one after
  // another). Valid for every name but the last.
  std::uint32_t nextName(std::uint32_t at) const;
  // The NUL-terminated name kept at at.
  const char* nameAt(std::uint32_t at) const {
    return blocks_[at / kBlockSize].get() + at % kBlockSize;
  }
  std::string_view name(const ListingRow& row) const { return {nameAt(row.nameAt), row.nameLength}; }

  std::vector<ListingRow>& rows() { return rows_; }
  const std::vector<ListingRow>& rows() const { return rows_; }

  // Gives back every name and row.
  void release();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlockSize;  // in the last block
  std::vector<ListingRow> rows_;
};

}  // namespace mossgate::browse
