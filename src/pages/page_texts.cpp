#include "pages/page_texts.h"

namespace mossgate::pages {
namespace {

struct EmbeddedPage {
  std::string_view name;
  const char* bytes;
  std::size_t size;
};

// The byte arrays of src/pages/*.html, written by the build.
#include "page_text_bytes.inc"

}  // namespace

std::string_view pageText(std::string_view name) {
  for (const EmbeddedPage& page : kPageTexts) {
    if (page.name == name) return {page.bytes, page.size};
  }
  return {};
}

}  // namespace mossgate::pages
