// Whether this build runs under AddressSanitizer. gcc says
// __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#pragma once

namespace mossgate::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace mossgate::testing
