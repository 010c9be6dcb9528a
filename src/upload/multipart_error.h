// The ways a multipart body can be malformed, as error codes whose message is
// the text shown to the user after "处理上传内容错误: " or "保存文件失败: ".
#pragma once
#include <system_error>

#include <boost/system/error_code.hpp>

namespace mossgate::upload {

enum class MultipartError {
  missingClosingBoundary = 1,  // the body ended between parts (or was empty)
  truncatedHeader,             // the body ended inside a part's header block
  truncatedPart,               // the body ended inside a part's content
  malformedBoundaryLine,       // something other than a boundary line after a part
  malformedHeader,             // a header line that is not "Name: value"
  headerTooLarge,              // a part header block over its byte or line limit
  badQuotedPrintable,          // "=" not followed by two hexadecimal digits
};

const boost::system::error_category& multipartCategory();

boost::system::error_code make_error_code(MultipartError e);

}  // namespace mossgate::upload

template <>
struct boost::system::is_error_code_enum<mossgate::upload::MultipartError> : std::true_type {};
