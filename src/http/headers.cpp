/*
 * Looks fields up by walking the live ones in order. set() and erase() move dropped fields behind
 * count_ instead of destroying them, and add() takes those strings up again. setLines() goes
 * through set(), so of a repeated name the last value stays.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace mossgate::http {
namespace {

bool sameName(std::string_view a, std::string_view b) { return base::equalsIgnoreCase(a, b); }

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  const auto used = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto it = std::find_if(fields_.begin(), used, [&](const Field& f) { return sameName(f.first, name); });
  if (it == used) {
    add(name, value);
    return;
  }
  it->second.assign(value);
  // Later duplicates go; the first keeps its place in the order.
  const auto kept = std::stable_partition(std::next(it), used, [&](const Field& f) { return !sameName(f.first, name); });
  // With A, B, A, C, setting A moves the second A past C and leaves count_ at 3.
  count_ = static_cast<std::size_t>(kept - fields_.begin());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Grows only when no spare is left; a spare's old text is overwritten below.
  if (count_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[count_++];
  f.first.assign(name);
  f.second.assign(value);
}

void Headers::erase(std::string_view name) {
  const auto used = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto kept = std::stable_partition(fields_.begin(), used, [&](const Field& f) { return !sameName(f.first, name); });
  count_ = static_cast<std::size_t>(kept - fields_.begin());
}

// The view points into the stored string, so changing the fields may invalidate it.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : all())
    if (sameName(k, name)) return v;
  return {};
}

void Headers::setLines(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    // Without a final CRLF, end is npos and the rest is the last line.
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos) set(line.substr(0, colon), line.substr(colon + 2));
  }
}

void appendHeadLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  const std::size_t at = out.size();
  out += value;
  // Such bytes are below 0x0e: one test per byte finds that a value has none.
  bool low = false;
  // Tab (0x09) also passes this test, so the second loop picks out the exact bytes; it starts at
  // the value, sparing earlier line ends.
  for (const char c : value) low |= static_cast<unsigned char>(c) < 0x0e;
  if (low) {
    for (std::size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

// Tells an empty value from an absent field, which get() cannot.
bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(all(), [&](const Field& f) { return sameName(f.first, name); });
}

}  // namespace mossgate::http
