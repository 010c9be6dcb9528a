// Header fields in the order they were first set; names compare without
// regard to ASCII case. What a reply carries, and what a request built by
// hand (in tests) carries.
//
// clear() keeps every field's buffers for the next use: a connection keeps
// its reply's fields from one reply to the next, so once the first replies
// have sized them, setting a reply's fields takes nothing from the allocator.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgate::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void set(std::string_view name, std::string_view value);  // replaces every earlier value
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  std::string_view get(std::string_view name) const;        // first value; empty when absent
  bool has(std::string_view name) const;
  std::span<const Field> all() const { return {fields_.data(), count_}; }
  void clear() { count_ = 0; }
  // Sets each field of lines, head lines as appendHeadLine words them.
  void setLines(std::string_view lines);

 private:
  // The fields in use are the first count_; those past them are spare
  // buffers.
  std::vector<Field> fields_;
  std::size_t count_ = 0;
};

// Appends "name: value" and CRLF to a head. A value never carries a line
// break or NUL onto the wire: such bytes go out as spaces.
void appendHeadLine(std::string& out, std::string_view name, std::string_view value);

}  // namespace mossgate::http
