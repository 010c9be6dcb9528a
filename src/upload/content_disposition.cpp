/*
 * Parses a Content-Disposition value as a media type and picks out one parameter; both readers
 * share that lookup, and a missing, malformed or unsuitable field comes back as an empty string.
 */
#include "upload/content_disposition.h"

#include "base/media_type.h"

namespace mossgate::upload {
namespace {

std::string param(std::string_view contentDisposition, const std::string& name, bool formDataOnly) {
  if (contentDisposition.empty()) return {};
  auto parsed = base::parseMediaType(contentDisposition);
  // Only the form name depends on the type: "attachment; filename=a.txt" still yields a file name
  // but no form name.
  if (!parsed || (formDataOnly && parsed->type != "form-data")) return {};
  auto it = parsed->params.find(name);
  return it == parsed->params.end() ? std::string{} : std::move(it->second);
}

}  // namespace

std::string formName(std::string_view contentDisposition) { return param(contentDisposition, "name", true); }

std::string dispositionFileName(std::string_view contentDisposition) {
  return param(contentDisposition, "filename", false);
}

}  // namespace mossgate::upload
