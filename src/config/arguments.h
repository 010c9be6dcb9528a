// The two settings of the server, the port and the directory to serve, from
// built-in defaults, then HTTP_PORT / HTTP_DIR, then the command line, each
// overriding the one before. Recognised words: -p/--port <n>,
// -d/--directory <path>, -h/--help, matched in full; anything else ends the
// process with status 1.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mossgate::config {

struct Configuration {
  std::int64_t serverPort = 8000;      // stored as given: no range test here
  std::string serveDirectory = ".";    // any text; the directory check settles it
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The process must end: status and what goes to standard output first.
struct Exit {
  int status = 0;
  std::string output;
  friend bool operator==(const Exit&, const Exit&) = default;
};

// Looks an environment variable up; empty when unset (unset and empty mean
// the same here).
using EnvironmentLookup = std::function<std::string(const char* name)>;

// The 17 lines of the help text, each ending in a newline.
std::string_view helpText();

// The settings from the environment and args (the arguments after the
// program's own path), or how the process must end.
std::variant<Configuration, Exit> parseArgumentList(const std::vector<std::string>& args,
                                                    const EnvironmentLookup& environment);

// parseArgumentList over the process's own environment and argv[1..]; prints
// the help text or the unrecognised-argument lines and exits when told to.
Configuration parseArguments(int argc, const char* const* argv);

}  // namespace mossgate::config
