#!/usr/bin/env bash
# Builds mossgate when needed and serves the caller's current directory:
#   ./scripts/serve.sh                 port 8000, the current directory
#   ./scripts/serve.sh -p 8080 -d /srv any options of the program
# The build shares build/release with scripts/test.sh (optimised, with debug info).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Paths below the checkout are cached relative to it, so every clone shares
# one compiler cache.
export CCACHE_BASEDIR="${root}"
"${root}/scripts/setup.sh" build

build="${root}/build/release"
# Configured like the test command's release build, so the two never undo each other.
cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGATE_TESTS=ON >/dev/null
cmake --build "${build}" --target mossgate

# No cd before this: the program serves the directory it was started in.
exec "${build}/src/server/mossgate" "$@"
