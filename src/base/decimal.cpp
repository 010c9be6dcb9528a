#include "base/decimal.h"

#include <limits>

namespace mossgate::base {

std::optional<std::int64_t> parseDecimal(std::string_view text, DecimalRule rule) {
  bool negative = false;
  if (rule.sign == DecimalRule::Sign::Allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Up to 18 digits cannot leave 64 bits: no check on the way (a Range's
  // offsets, a Content-Length).
  if (text.size() <= 18) {
    std::int64_t value = 0;
    for (const char ch : text) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + (ch - '0');
    }
    return negative ? -value : value;
  }
  // Accumulate as a negative number: its range holds the one value that the
  // positive side cannot, INT64_MIN.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // value * 10 - digit stays at or above kMin unless value is below kMin / 10
  // (kMin / 10 * 10 is kMin + 8), or at it with a digit above 8.
  constexpr std::int64_t kMinTenth = kMin / 10;
  constexpr int kMinLastDigit = -static_cast<int>(kMin % 10);
  std::int64_t value = 0;
  bool overflow = false;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;  // checked to the end, also past an overflow
    const int digit = ch - '0';
    if (overflow || value < kMinTenth || (value == kMinTenth && digit > kMinLastDigit)) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (!negative && value == kMin) overflow = true;
  if (overflow) {
    if (rule.overflow == DecimalRule::Overflow::Fails) return std::nullopt;
    return negative ? kMin : kMax;
  }
  return negative ? value : -value;
}

}  // namespace mossgate::base
