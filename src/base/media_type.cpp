/*
 * Turns a header value into a lower-case type and a map of parameters. parseMediaType works on a
 * view that takeToken and takeValue shorten from the front as they consume it. Parameters with a
 * "*" in the name are set aside under their base name, and only after the loop does stitch join
 * and decode each group, so the pieces may come in any order.
 */
#include "base/media_type.h"

#include <cstddef>

#include "base/ascii.h"
#include "base/percent_decode.h"

namespace mossgate::base {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Splits off the leading token; empty when s does not begin with one.
std::string_view takeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(s[i], TokenSet::Mime)) ++i;
  const std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// type is a view of its own here, so taking tokens off it leaves the caller's string alone. Text
// left over after the second token fails the check.
bool validType(std::string_view type) {
  if (takeToken(type).empty()) return false;
  if (type.empty()) return true;
  if (type.front() != '/') return false;
  type.remove_prefix(1);
  return !takeToken(type).empty() && type.empty();
}

// A token or a quoted string. In a quoted string a backslash escapes only a
// quote or a backslash; before anything else it stands for itself, since
// browsers send Windows paths ("C:\dir\a.txt") without escaping them.
std::optional<std::string> takeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    const std::string_view token = takeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  // Starts at 1, past the opening quote. s is shortened only once the closing quote is found.
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The inner ++i steps over the escaped character, so an escaped quote does not end the string.
    // In "C:\dir" the backslash is followed by "d" and is kept.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

enum class Charset { Utf8, Latin1, Ascii };

std::optional<Charset> charsetNamed(std::string_view name) {
  const std::string n = lower(name);
  if (n == "utf-8" || n == "utf8") return Charset::Utf8;
  if (n == "iso-8859-1" || n == "latin1" || n == "iso_8859-1") return Charset::Latin1;
  if (n == "us-ascii" || n == "ascii") return Charset::Ascii;
  return std::nullopt;
}

// Decoded bytes in the given charset, as UTF-8.
std::string toUtf8(std::string_view bytes, Charset charset) {
  // Only Latin1 needs converting: each of its bytes is the code point of the same number. Bytes in
  // the other two charsets are passed on unchanged.
  if (charset != Charset::Latin1) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes are enough up to 0xFF. For 0xE9: 0xE9 >> 6 is 3, giving 0xC3, and the low six
      // bits are 0x29, giving 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// "charset'language'%xx..." -> the decoded text and its charset.
std::optional<std::pair<std::string, Charset>> decodeExtended(std::string_view value) {
  const auto q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped. A third quote belongs to the text, as the
  // search stops at the second.
  const auto q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const auto charset = charsetNamed(value.substr(0, q1));
  if (!charset) return std::nullopt;
  auto bytes = percentDecode(value.substr(q2 + 1));
  if (!bytes) return std::nullopt;
  return std::pair{toUtf8(*bytes, *charset), *charset};
}

// Joins the extended forms of one parameter. pieces holds the raw values
// under their full names ("filename*", "filename*0", "filename*1*").
std::optional<std::string> stitch(const std::string& base, const std::map<std::string, std::string>& pieces) {
  // The unnumbered form wins over numbered pieces. If it does not decode, the answer is nothing
  // and the pieces are not tried.
  if (auto whole = pieces.find(base + "*"); whole != pieces.end()) {
    auto decoded = decodeExtended(whole->second);
    if (!decoded) return std::nullopt;
    return std::move(decoded->first);
  }
  std::string out;
  bool any = false;
  Charset charset = Charset::Ascii;
  bool haveCharset = false;
  // Counts up from 0 and stops at the first number missing: with pieces 0, 1 and 3, the last is
  // ignored. A plain piece wins over an encoded one of the same number.
  for (int n = 0;; ++n) {
    const std::string plainName = base + "*" + std::to_string(n);
    if (auto plain = pieces.find(plainName); plain != pieces.end()) {
      out += plain->second;
      any = true;
      continue;
    }
    auto encoded = pieces.find(plainName + "*");
    if (encoded == pieces.end()) break;
    any = true;
    // Only piece 0 carries the charset and language prefix; later encoded pieces reuse its
    // charset. If piece 0 was plain, no charset is known and their decoded bytes are added as they
    // are.
    if (n == 0) {
      auto decoded = decodeExtended(encoded->second);
      if (!decoded) return std::nullopt;
      out += decoded->first;
      charset = decoded->second;
      haveCharset = true;
    } else {
      auto bytes = percentDecode(encoded->second);
      if (!bytes) return std::nullopt;
      out += haveCharset ? toUtf8(*bytes, charset) : *bytes;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
  const auto semi = value.find(';');
  MediaType result;
  result.type = lower(trimBlanks(value.substr(0, semi), kLineBlanks));
  if (!validType(result.type)) return std::nullopt;
  // rest keeps its leading ";", so each turn of the loop, the first included, begins at a
  // separator.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);

  // Parameters whose names hold a "*", grouped by the name before it.
  std::map<std::string, std::map<std::string, std::string>> extended;
  while (true) {
    rest = trimLeadingBlanks(rest, kLineBlanks);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = trimLeadingBlanks(rest.substr(1), kLineBlanks);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::string name = lower(takeToken(rest));
    if (name.empty()) return std::nullopt;
    rest = trimLeadingBlanks(rest, kLineBlanks);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimLeadingBlanks(rest.substr(1), kLineBlanks);
    auto v = takeValue(rest);
    if (!v) return std::nullopt;

    // The group is the text before the first "*", but the key inside it stays the full name, which
    // stitch looks up: "filename*1*" is stored under "filename" as "filename*1*".
    auto& target = [&]() -> std::map<std::string, std::string>& {
      const auto star = name.find('*');
      return star == std::string::npos ? result.params : extended[name.substr(0, star)];
    }();
    // emplace leaves an earlier entry in place, so a repeat with the same value passes and one
    // with another value refuses the whole header. "filename" and "filename*" go to different maps
    // and do not clash.
    auto [it, inserted] = target.emplace(name, *v);
    if (!inserted && it->second != *v) return std::nullopt;
  }

  // A joined value replaces a plain parameter of the same name. When stitch gives nothing, the
  // plain one stays as the fallback.
  for (const auto& [base, pieces] : extended)
    if (auto joined = stitch(base, pieces)) result.params[base] = std::move(*joined);
  return result;
}

}  // namespace mossgate::base
