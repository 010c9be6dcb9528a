#include "upload/upload_rules.h"

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/request_paths.h"

namespace mossgate::upload {

std::optional<std::string> uploadFileName(std::string_view sent) {
  if (sent.empty()) return std::nullopt;
  while (!sent.empty() && sent.back() == '/') sent.remove_suffix(1);
  if (sent.empty()) return std::string("/");
  if (const auto slash = sent.rfind('/'); slash != std::string_view::npos) sent.remove_prefix(slash + 1);
  if (sent == "." || sent == "..") return std::nullopt;
  return std::string(sent);
}

std::string shownFileName(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  std::size_t cut = kShownNamePrefix;
  // Back over continuation bytes (10xxxxxx) to the start of the character
  // the cut would split; a name that is no UTF-8 at all is cut where it is.
  for (std::size_t back = 0; back < 3 && cut > 0; ++back, --cut)
    if ((static_cast<unsigned char>(name[cut]) & 0xC0) != 0x80) break;
  if ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut = kShownNamePrefix;
  std::string out(name.substr(0, cut));
  out += "…";
  return out;
}

std::int64_t parseContentLength(std::string_view value) {
  return base::parseDecimal(value, base::kSignedSaturating).value_or(0);
}

std::int64_t expectedTotal(std::string_view partContentLength, std::optional<std::int64_t> declaredBodyLength) {
  if (!partContentLength.empty()) return parseContentLength(partContentLength);
  if (declaredBodyLength && *declaredBodyLength > kFramingAllowance) return *declaredBodyLength - kFramingAllowance;
  return 0;
}

std::string redirectLocation(std::string_view decodedPath) {
  const std::string cleaned = base::redirectPath(decodedPath);

  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(cleaned.size());
  for (const char c : cleaned) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes a URL path cannot hold as they are would send the browser
    // elsewhere: "#" starts a fragment, "?" a query, a lone "%" breaks decoding.
    if (b >= 0x80 || b <= 0x20 || b == 0x7F || c == '"' || c == '#' || c == '%' || c == '?') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool isCrossSiteUpload(std::optional<std::string_view> secFetchSite, std::optional<std::string_view> origin,
                       std::string_view host) {
  if (secFetchSite) return *secFetchSite != "same-origin" && *secFetchSite != "none";
  if (!origin) return false;
  // "scheme://host[:port]"; "null" and anything without a scheme name no host.
  // The server speaks plain HTTP only: a page of any other scheme is another
  // origin, whatever its host.
  const auto schemeEnd = origin->find("://");
  if (schemeEnd == std::string_view::npos || host.empty()) return true;
  if (!base::equalsIgnoreCase(origin->substr(0, schemeEnd), "http")) return true;
  return !base::equalsIgnoreCase(origin->substr(schemeEnd + 3), host);
}

}  // namespace mossgate::upload
