// The dated log line on standard error: "2024/03/05 14:07:08 message\n" in
// local time, no prefix, written at once (standard error is never buffered).
#pragma once
#include <string_view>

namespace mossgate::base {

void logLine(std::string_view message);

// logLine, then exit with status 1.
[[noreturn]] void logFatal(std::string_view message);

// Writes text to standard output at once, also when it is a pipe or a file.
void printOut(std::string_view text);

}  // namespace mossgate::base
