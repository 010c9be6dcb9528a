/*
 * Turns the parser's failure values into boost error codes with readable messages, all tied to one
 * category object.
 */
#include "upload/multipart_error.h"

#include <string>

namespace mossgate::upload {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "multipart"; }
  std::string message(int ev) const override {
    switch (static_cast<MultipartError>(ev)) {
      case MultipartError::missingClosingBoundary:
        return "multipart: body ended before the closing boundary";
      case MultipartError::truncatedHeader:
        return "multipart: body ended inside a part header";
      case MultipartError::truncatedPart:
        return "multipart: body ended inside a part (unexpected EOF)";
      case MultipartError::malformedBoundaryLine:
        return "multipart: expected a boundary line after the part";
      case MultipartError::malformedHeader:
        return "multipart: malformed part header line";
      case MultipartError::headerTooLarge:
        return "multipart: part header too large";
      case MultipartError::badQuotedPrintable:
        return "multipart: invalid quoted-printable escape";
    }
    // Reached for a number outside the enum, such as 0 or 8, because an error_code carries a plain
    // int.
    return "multipart: unknown error";
  }
};

}  // namespace

const boost::system::error_category& multipartCategory() {
  // Categories without an id compare by address, so every code must refer to this one object; with
  // two, equal values would compare unequal.
  static const Category category;
  return category;
}

// Found by argument-dependent lookup when a MultipartError is assigned to an error_code, as the
// parser's fail() does.
boost::system::error_code make_error_code(MultipartError e) {
  return {static_cast<int>(e), multipartCategory()};
}

}  // namespace mossgate::upload
