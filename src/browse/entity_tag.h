// The entity tag of one version of a file, and the two ways of comparing
// entity tags. No I/O; never throws.
//
// The tag is strong: it is made of what names this version of the file
// (device and inode, size, and the modification and status-change times to
// the nanosecond), so a file replaced by another with the same size and
// modification time (cp -p, rsync -t, touch -r), or rewritten within one
// second, gets another tag, and a range of the old version is never joined
// to the new one.
//   entityTag(st)                       -> "\"803-1a2b-3039-17b8c...-17b8c...\""
//   strongMatch("\"a\"", "\"a\"")       -> true
//   strongMatch("W/\"a\"", "\"a\"")     -> false
//   weakMatch("W/\"a\"", "\"a\"")       -> true
#pragma once
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate::browse {

// The quoted, strong entity tag of the file that st describes, held in place:
// a reply names its file's version without taking memory for it.
class EntityTag {
 public:
  EntityTag() = default;  // none: the file has no version to name
  explicit EntityTag(const struct stat& st);
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  // Five numbers of up to 16 hexadecimal digits, four dashes, two quotes.
  std::array<char, 5 * 16 + 4 + 2> text_{};
  std::uint8_t size_ = 0;
};

// The same as a string.
std::string entityTag(const struct stat& st);

// Length of the entity tag at the start of s ("xyz" or W/"xyz"), 0 when none.
std::size_t entityTagLength(std::string_view s);

// Strong comparison: neither tag is weak and both are the same.
bool strongMatch(std::string_view a, std::string_view b);
// Weak comparison: the same once a "W/" in front of either is set aside.
bool weakMatch(std::string_view a, std::string_view b);

}  // namespace mossgate::browse
