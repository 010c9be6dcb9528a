// The served directory check: turns the configured directory into the clean
// absolute path of a directory that exists and can be listed, or warns on
// standard output and falls back to the working directory. Symbolic links in
// the path are kept, not resolved.
//   validateDirectory("")          -> the working directory
//   validateDirectory("data/")     -> "<working directory>/data"
//   validateDirectory("/missing")  -> warns, then the working directory
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/sys_file.h"

namespace mossgate::config {

// The working directory, cleaned: $PWD when it is absolute and names the very
// same directory as "." (so a directory reached through a link keeps its
// logical path), else what the system reports; or why neither could be had
// (worded "getwd: no such file or directory").
using WorkingDirectory = boost::system::result<std::string, base::SysError>;
WorkingDirectory workingDirectory();

// The working directory; ends the process through the fatal log path
// ("无法获取当前工作目录: %v") when it cannot be had.
std::string getCurrentDir();

// Where the warnings go: standard output in the program, a string in tests.
using LinePrinter = std::function<void(std::string_view text)>;

// The directory to serve. Never fails: every problem with configured is
// reported through print and answered by getCurrentDir().
std::string validateDirectory(std::string_view configured, const LinePrinter& print);
std::string validateDirectory(std::string_view configured);

}  // namespace mossgate::config
