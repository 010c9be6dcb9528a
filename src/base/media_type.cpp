#include "base/media_type.h"

#include <cstddef>

namespace mossgate::base {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2045 token characters: visible ASCII except the specials.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) == std::string_view::npos;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits off the leading token; empty when s does not begin with one.
std::string_view takeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  const std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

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
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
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
  if (charset != Charset::Latin1) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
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
  const auto q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const auto charset = charsetNamed(value.substr(0, q1));
  if (!charset) return std::nullopt;
  auto bytes = percentUnescape(value.substr(q2 + 1));
  if (!bytes) return std::nullopt;
  return std::pair{toUtf8(*bytes, *charset), *charset};
}

// Joins the extended forms of one parameter. pieces holds the raw values
// under their full names ("filename*", "filename*0", "filename*1*").
std::optional<std::string> stitch(const std::string& base, const std::map<std::string, std::string>& pieces) {
  if (auto whole = pieces.find(base + "*"); whole != pieces.end()) {
    auto decoded = decodeExtended(whole->second);
    if (!decoded) return std::nullopt;
    return std::move(decoded->first);
  }
  std::string out;
  bool any = false;
  Charset charset = Charset::Ascii;
  bool haveCharset = false;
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
    if (n == 0) {
      auto decoded = decodeExtended(encoded->second);
      if (!decoded) return std::nullopt;
      out += decoded->first;
      charset = decoded->second;
      haveCharset = true;
    } else {
      auto bytes = percentUnescape(encoded->second);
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
  result.type = lower(trim(value.substr(0, semi)));
  if (!validType(result.type)) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);

  // Parameters whose names hold a "*", grouped by the name before it.
  std::map<std::string, std::map<std::string, std::string>> extended;
  while (true) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::string name = lower(takeToken(rest));
    if (name.empty()) return std::nullopt;
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto v = takeValue(rest);
    if (!v) return std::nullopt;

    auto& target = [&]() -> std::map<std::string, std::string>& {
      const auto star = name.find('*');
      return star == std::string::npos ? result.params : extended[name.substr(0, star)];
    }();
    auto [it, inserted] = target.emplace(name, *v);
    if (!inserted && it->second != *v) return std::nullopt;
  }

  for (const auto& [base, pieces] : extended)
    if (auto joined = stitch(base, pieces)) result.params[base] = std::move(*joined);
  return result;
}

}  // namespace mossgate::base
