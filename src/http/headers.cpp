#include "http/headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace mossgate::http {
namespace {

bool sameName(std::string_view a, std::string_view b) { return base::equalsIgnoreCase(a, b); }

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::ranges::find_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  // Later duplicates go; the first keeps its place in the order.
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const auto& f) { return sameName(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

}  // namespace mossgate::http
