// The rows of a directory listing held compactly: every name in one arena of
// fixed-size blocks, one small fixed-size record per row. A directory of a
// million entries costs its names and 24 bytes a row, never a page.
//
// A large listing's storage is mapped from the system, not taken from the
// allocator: the rows are read on a blocking thread and given back on a loop,
// each with an allocator arena of its own, and blocks freed into the reading
// thread's arena would stay resident there, out of the loops' reach, until
// the next large listing. Mapped, they go back to the system when released.
// The first block and a small listing's row records come from the allocator,
// so a small listing makes no system call for them.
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
  // Where the name after the one at at, of length bytes, was kept (names
  // are kept one after another). Valid for every name but the last.
  std::uint32_t nextName(std::uint32_t at, std::size_t length) const;
  // The NUL-terminated name kept at at.
  const char* nameAt(std::uint32_t at) const {
    return blocks_[at / kBlockSize].get() + at % kBlockSize;
  }
  std::string_view name(const ListingRow& row) const { return {nameAt(row.nameAt), row.nameLength}; }

  // Maps what it hands out when that is at least a block's size (the row
  // records of some 2,700 rows or more).
  template <typename T>
  struct Storage {
    using value_type = T;
    Storage() = default;
    template <typename U>
    Storage(const Storage<U>&) {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n);
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  using Rows = std::vector<ListingRow, Storage<ListingRow>>;

  Rows& rows() { return rows_; }
  const Rows& rows() const { return rows_; }

  // Gives back every name and row.
  void release();

 private:
  // Frees a block as keepName made it: the first from the allocator, the
  // rest mapped.
  struct BlockFree {
    bool mapped = false;
    void operator()(char* block) const;
  };
  std::vector<std::unique_ptr<char[], BlockFree>> blocks_;
  std::size_t used_ = kBlockSize;  // in the last block
  Rows rows_;
};

void* mapStorage(std::size_t bytes);
void unmapStorage(void* p, std::size_t bytes);

template <typename T>
T* ListingRows::Storage<T>::allocate(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kBlockSize) return std::allocator<T>().allocate(n);
  return static_cast<T*>(mapStorage(bytes));
}

template <typename T>
void ListingRows::Storage<T>::deallocate(T* p, std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kBlockSize) std::allocator<T>().deallocate(p, n);
  else unmapStorage(p, bytes);
}

}  // namespace mossgate::browse
