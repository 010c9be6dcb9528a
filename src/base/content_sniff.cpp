#include "base/content_sniff.h"

#include "base/ascii.h"

namespace mossgate::base {

std::string_view sniffContentType(std::string_view b) {
  if (startsWithIgnoreCase(trimLeadingBlanks(b, kHtmlSpace), "<!DOCTYPE HTML")) return "text/html; charset=utf-8";
  return "text/plain; charset=utf-8";
}

}  // namespace mossgate::base
