/*
 * Answers header lookups: Request passes each to its RequestFields, and HeadersFields serves them
 * from a Headers.
 */
#include "http/request.h"

#include <algorithm>

#include "base/ascii.h"

namespace mossgate::http {

std::uint32_t RequestFields::valued(std::span<const std::string_view> names) const {
  std::uint32_t valued = 0;
  for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
    // Absent and empty both leave the bit clear; values for names 0 and 2 alone give 5.
    if (!find(names[i]).value_or("").empty()) valued |= 1u << i;
  }
  return valued;
}

std::optional<std::string_view> HeadersFields::find(std::string_view name) const {
  if (!headers_.has(name)) return std::nullopt;
  return headers_.get(name);
}

std::string HeadersFields::join(std::string_view name) const {
  std::string joined;
  for (const auto& [k, v] : headers_.all()) {
    if (!base::equalsIgnoreCase(k, name)) continue;
    // Values "" then "a" join as "a", without a comma.
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return joined;
}

std::string_view Request::header(std::string_view name) const { return fields_->find(name).value_or(std::string_view{}); }

// True also for an empty field, which header cannot tell from an absent one.
bool Request::hasHeader(std::string_view name) const { return fields_->find(name).has_value(); }

}  // namespace mossgate::http
