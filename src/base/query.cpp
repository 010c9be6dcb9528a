/*
 * Splits a raw query into decoded pairs in their order, repeated keys included; queryValue parses
 * the whole query and takes the first match.
 */
#include "base/query.h"

#include "base/percent_decode.h"

namespace mossgate::base {

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    // Decoding comes after the splitting, so "%26", "%3D" and "%3B" end up as data, not
    // separators.
    auto key = formDecode(pair.substr(0, eq));
    if (!key) continue;
    // Without "=" the value is empty; "a=b=c" splits at the first one and gives "b=c".
    auto value = formDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == key) return std::move(v);
  return std::nullopt;
}

}  // namespace mossgate::base
