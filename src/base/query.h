// Form-encoded query parsing: split at "&", "+" read as a blank, percent
// escapes decoded; a pair holding ";" or a bad escape is dropped.
//   queryValue("id=a+b&id=c", "id") -> "a b"
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgate::base {

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The first value of key, or nothing when no pair names it.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace mossgate::base
