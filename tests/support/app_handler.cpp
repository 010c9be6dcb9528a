// The program's real handler (the Host check, then the router) as a Handler,
// for tests that run the whole request path. Every test links every folder's
// library (tests/CMakeLists.txt, all_libs), server/ included, so any test may
// call it.
#include <string>
#include <utility>

#include "server/routes.h"
#include "support/test_support.h"

namespace mossgate::testing {

http::Handler appHandler(std::string baseDir) {
  // The tests' requests name the made-up hosts "t" and "x" besides addresses
  // and localhost; the program's own handler answers them as the owner's list
  // would have it.
  return server::makeProgramHandler(std::move(baseDir), server::HostNames{{"t", "x"}}, progressRegistry());
}

upload::ProgressRegistry& progressRegistry() {
  static upload::ProgressRegistry registry;
  return registry;
}

}  // namespace mossgate::testing
