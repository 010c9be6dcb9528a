// Reads the Content-Disposition field of a form part:
//   formName("form-data; name=\"file\"; filename=\"a.txt\"") -> "file"
//   dispositionFileName("form-data; name=file; filename*=UTF-8''%E6%96%87.txt") -> "文.txt"
// No I/O; never throws.
#pragma once
#include <string>
#include <string_view>

namespace mossgate::upload {

// The "name" parameter when the field parses and its type is "form-data"
// (any case); empty otherwise, also for a missing or malformed field.
std::string formName(std::string_view contentDisposition);

// The "filename" parameter as sent (quoted and extended forms decoded); empty
// when the field or the parameter is missing or the field is malformed.
std::string dispositionFileName(std::string_view contentDisposition);

}  // namespace mossgate::upload
