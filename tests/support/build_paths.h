// Where this build put the program, and where its sources are: absolute
// paths fixed when the tests are built. They live in build_paths.cpp alone,
// so that another clone or build folder recompiles that one small file and
// the compiler cache shares every other test object between clones.
#pragma once

namespace mossgate::testing {

// The built program (the server's executable).
const char* builtProgram();
// The root of the source tree, for fixtures kept beside the tests.
const char* sourceRoot();

}  // namespace mossgate::testing
