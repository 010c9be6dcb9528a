// Header fields in the order they were first set; names compare without
// regard to ASCII case. What a reply carries, and what a request built by
// hand (in tests) carries.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgate::http {

class Headers {
 public:
  void set(std::string_view name, std::string_view value);  // replaces every earlier value
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  std::string_view get(std::string_view name) const;        // first value; empty when absent
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace mossgate::http
