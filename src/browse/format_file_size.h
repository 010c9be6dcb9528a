// The size text of a directory row.
//   formatFileSize(1023) -> "1023 B"    formatFileSize(1280) -> "1.2 KB"
//   formatFileSize(1048575) -> "1024.0 KB"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace mossgate::browse {

// Below 1024: "%d B". Otherwise the size over 1024, 1024² or 1024³ (the
// largest that fits, GB at most) with one decimal, rounded from the exact
// double quotient with ties to the even digit: 1.25 -> "1.2", 1.75 -> "1.8".
std::string formatFileSize(std::int64_t size);

// The same text written into out, which holds kFileSizeTextMax bytes;
// returns its length. No allocation: a listing writes one per row.
inline constexpr std::size_t kFileSizeTextMax = 32;
std::size_t writeFileSize(std::int64_t size, char* out);

}  // namespace mossgate::browse
