// The small rules of an upload request, with no I/O:
//   uploadFileName("docs/report.pdf") -> "report.pdf"   uploadFileName("..") -> none
//   shownFileName(<300 "a">) -> <64 "a"> "…"
//   expectedTotal("", 1048576) -> 946176
//   redirectLocation("/文档/") -> "/%e6%96%87%e6%a1%a3/"
//   isCrossSiteUpload("cross-site", none, "h:8000") -> true
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::upload {

// The last path element of a part's file name: trailing "/" removed, then
// everything up to the last "/"; a name of "/" characters only gives "/". The
// backslash is no separator. None for an empty name, ".", or "..".
std::optional<std::string> uploadFileName(std::string_view sent);

// The longest file name a file system takes (NAME_MAX): a longer one is
// refused as creating it would be, without asking the file system.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A file name as the progress record, the failure text and the page show it:
// a name of up to kMaxFileNameBytes stands whole; a longer one is cut to at
// most kShownNamePrefix bytes, not inside a UTF-8 sequence, followed by "…",
// so that a name never costs more than a few dozen bytes wherever it is kept.
inline constexpr std::size_t kShownNamePrefix = 64;
std::string shownFileName(std::string_view name);

// A signed decimal (optional "+" or "-", then digits, nothing else); beyond
// the 64-bit range it gives the nearest limit; anything else gives 0.
std::int64_t parseContentLength(std::string_view value);

// What the progress record expects: the part's own Content-Length when it has
// a non-empty one, else the request's declared length less 100 KiB when that
// is more than 100 KiB, else 0.
inline constexpr std::int64_t kFramingAllowance = 102400;
std::int64_t expectedTotal(std::string_view partContentLength, std::optional<std::int64_t> declaredBodyLength);

// The Location of the redirect after an upload: the decoded request path,
// cleaned with a trailing "/" kept, with bytes of 0x80 and above written as
// lower-case "%xx". Control bytes, the blank, 0x7F and the URL delimiters
// '"', "#", "%" and "?" are escaped the same way, so that no raw CR, LF or
// NUL reaches the header and the browser lands on the directory it posted to.
std::string redirectLocation(std::string_view decodedPath);

// Whether a browser sent this POST on behalf of another site's page. With
// Sec-Fetch-Site, only "same-origin" and "none" (typed or bookmarked by the
// user) are the site's own; without it, an Origin must name the scheme http
// and the request's Host ("http://h:8000" for Host "h:8000", scheme and host
// compared without case);
// with neither (curl, scripts, older clients) the request is the site's own.
bool isCrossSiteUpload(std::optional<std::string_view> secFetchSite, std::optional<std::string_view> origin,
                       std::string_view host);

}  // namespace mossgate::upload
