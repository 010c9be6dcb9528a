// Lower-casing of names: A-Z for ASCII, Unicode's simple lower-case mapping
// for every other character. No I/O; never throws.
//   lowerCase("ÄbC", InvalidUtf8::Replaced)       -> "äbc"
//   lowerCase("a\xff" "B", InvalidUtf8::Replaced) -> "a\uFFFD" "b"
//   lowerCase("a\xff" "B", InvalidUtf8::Kept)     -> "a\xff" "b"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate::base {

// What a byte that is not part of valid UTF-8 becomes; the callers differ on
// purpose. A sort key counts it as U+FFFD (Replaced), so that every name has
// a key; a file name extension keeps it (Kept), so that a lookup of a name in
// another encoding still finds its exact key.
enum class InvalidUtf8 { Replaced, Kept };

// nextLowered's answer for a byte that is not part of valid UTF-8.
inline constexpr std::int32_t kNotUtf8 = -1;

// The character that starts at text[i], lowered, with i moved past it; a
// byte that is not part of valid UTF-8 gives kNotUtf8 and moves i by one.
// i must be below text.size().
std::int32_t nextLowered(std::string_view text, std::size_t& i);

std::string lowerCase(std::string_view text, InvalidUtf8 invalid);

}  // namespace mossgate::base
