// Decimal numbers: one or more digits 0-9 and nothing else (no blanks, no
// "0x", no separators). The callers differ on purpose in two rules, which
// they name:
//   sign      kUnsigned: digits only (Range and Content-Length values);
//             kSigned: an optional "+" or "-" first (the port setting, a part's
//             Content-Length, which a sender may write signed).
//   overflow  Fails: a value outside 64 bits is no number;
//             Saturates: it becomes the nearest bound, for a size that only
//             has to be compared ("larger than anything").
//   parseDecimal("-007", kSigned)           -> -7
//   parseDecimal("-7", kUnsigned)           -> nothing
//   parseDecimal("99999999999999999999", kSignedSaturating) -> INT64_MAX
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace mossgate::base {

struct DecimalRule {
  enum class Sign { None, Allowed } sign = Sign::None;
  enum class Overflow { Fails, Saturates } overflow = Overflow::Fails;
};
inline constexpr DecimalRule kUnsigned{};
inline constexpr DecimalRule kSigned{.sign = DecimalRule::Sign::Allowed};
inline constexpr DecimalRule kSignedSaturating{.sign = DecimalRule::Sign::Allowed,
                                               .overflow = DecimalRule::Overflow::Saturates};

std::optional<std::int64_t> parseDecimal(std::string_view text, DecimalRule rule);

}  // namespace mossgate::base
