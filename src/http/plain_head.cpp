#include "http/plain_head.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/beast/http/rfc7230.hpp>

namespace mossgate::http {
namespace {

namespace bhttp = beast::http;

// What each byte may be: a token's (a method, a field name), a target's
// (anything visible, and every byte past ASCII), a field value's (the same,
// with space and tab). The sets are the parser's own.
enum : unsigned char { kToken = 1, kTarget = 2, kValue = 4 };

constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> classes{};
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (unsigned c = 0; c < 256; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    unsigned char k = 0;
    if (alnum || kTokenMarks.find(static_cast<char>(c)) != std::string_view::npos) k |= kToken;
    if ((c > 0x20 && c < 0x7f) || c >= 0x80) k |= kTarget;
    if ((c >= 0x20 && c < 0x7f) || c == '\t' || c >= 0x80) k |= kValue;
    classes[c] = k;
  }
  return classes;
}();

bool isOf(char c, unsigned char cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

const char* skipOf(const char* p, const char* end, unsigned char cls) {
  while (p != end && isOf(*p, cls)) ++p;
  return p;
}

// The first byte at or after p below floor (taken as unsigned, a tab aside
// when tabs are allowed) or DEL; end when there is none. A target's bytes
// lie above space, a value's from space up, with tabs: sixteen are looked at
// at once, the tail one by one.
// The first byte at or after p that is no token byte; end when there is
// none. A field name is mostly letters and dashes: sixteen of those are
// passed at once, any other byte is looked up.
const char* skipToken(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8('a' - 1), z = _mm_set1_epi8('z' + 1), zero = _mm_set1_epi8('0' - 1);
  const __m128i nine = _mm_set1_epi8('9' + 1), dash = _mm_set1_epi8('-'), fold = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lower = _mm_or_si128(v, fold);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, a), _mm_cmplt_epi8(lower, z));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, zero), _mm_cmplt_epi8(v, nine));
    const __m128i usual = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, dash));
    if (const int mask = ~_mm_movemask_epi8(usual) & 0xffff) {
      p += __builtin_ctz(static_cast<unsigned>(mask));
      break;
    }
  }
#endif
  return skipOf(p, end, kToken);
}

template <char kFloor, bool kTabs>
const char* skipAbove(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i floor = _mm_set1_epi8(kFloor), zero = _mm_setzero_si128();
  const __m128i tab = _mm_set1_epi8('\t'), del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Below the floor as signed bytes, and not past ASCII (not negative).
    __m128i bad = _mm_andnot_si128(_mm_cmplt_epi8(v, zero), _mm_cmplt_epi8(v, floor));
    if constexpr (kTabs) bad = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), bad);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, del));
    if (const int mask = _mm_movemask_epi8(bad)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  return skipOf(p, end, kTabs ? kValue : kTarget);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A view of the same bytes in the copy of the block.
std::string_view moved(std::string_view text, const char* from, const char* to) {
  return {to + (text.data() - from), text.size()};
}

}  // namespace

std::optional<PlainHead> readPlainHead(std::string_view data, std::pmr::memory_resource& arena,
                                       std::pmr::vector<RequestField>& fields) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const std::size_t firstField = fields.size();
  const auto decline = [&] {
    fields.resize(firstField);
    return std::nullopt;
  };

  // method SP target SP HTTP/1.x CRLF
  PlainHead head;
  const char* p = skipOf(begin, end, kToken);
  if (p == begin || p == end || *p != ' ') return std::nullopt;
  head.method = {begin, static_cast<std::size_t>(p - begin)};
  const char* const target = ++p;
  p = skipAbove<0x21, false>(p, end);
  if (p == target || end - p < 11 || *p != ' ') return std::nullopt;
  head.target = {target, static_cast<std::size_t>(p - target)};
  ++p;
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' || p[9] != '\n')
    return std::nullopt;
  head.version = p[7] == '1' ? 11 : 10;
  p += 10;

  // name ":" OWS value OWS CRLF, until the empty line
  for (;;) {
    if (end - p < 2) return decline();
    if (*p == '\r') {
      if (p[1] != '\n') return decline();
      p += 2;
      break;
    }
    const char* const name = p;
    p = skipToken(p, end);
    if (p == name || p == end || *p != ':') return decline();
    const std::string_view nameText(name, static_cast<std::size_t>(p - name));
    ++p;
    while (p != end && isBlank(*p)) ++p;
    const char* const value = p;
    p = skipAbove<0x20, true>(p, end);
    // The byte after the line's CRLF must be there: a blank there folds the
    // line, which the parser joins.
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || isBlank(p[2])) return decline();
    const char* valueEnd = p;
    while (valueEnd != value && isBlank(valueEnd[-1])) --valueEnd;
    p += 2;
    const std::string_view valueText(value, static_cast<std::size_t>(valueEnd - value));
    if (nameText.size() + valueText.size() + 4 > kMaxFieldLine) return decline();
    const FieldName f = fieldNameOf(nameText);
    switch (f) {
      case FieldName::ContentLength:
      case FieldName::TransferEncoding: return decline();
      case FieldName::Connection:
      case FieldName::ProxyConnection:
        if (!bhttp::validate_list(bhttp::opt_token_list{valueText})) return decline();
        break;
      default: break;
    }
    if (fields.empty()) fields.reserve(16);
    fields.push_back({f, nameText, valueText});
  }

  // One copy of the block holds every text the request keeps.
  head.size = static_cast<std::size_t>(p - begin);
  char* const copy = static_cast<char*>(arena.allocate(head.size, 1));
  std::memcpy(copy, begin, head.size);
  head.method = moved(head.method, begin, copy);
  head.target = moved(head.target, begin, copy);
  for (std::size_t i = firstField; i < fields.size(); ++i) {
    fields[i].nameText = moved(fields[i].nameText, begin, copy);
    fields[i].value = moved(fields[i].value, begin, copy);
  }
  return head;
}

}  // namespace mossgate::http
