// Decimal numbers as the port settings take them: an optional "+" or "-",
// one or more digits 0-9 and nothing else; the value must fit in 64 bits.
//   parseDecimal("8080") -> 8080     parseDecimal("-007") -> -7
//   parseDecimal(" 80") -> nothing   parseDecimal("0x50") -> nothing
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace mossgate::config {

std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace mossgate::config
