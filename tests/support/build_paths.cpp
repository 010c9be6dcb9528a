/*
 * Hands out two paths the build passes in as macros.
 */
#include "support/build_paths.h"

namespace mossgate::testing {

const char* builtProgram() { return MOSSGATE_BIN; }
const char* sourceRoot() { return MOSSGATE_SOURCE_DIR; }

}  // namespace mossgate::testing
