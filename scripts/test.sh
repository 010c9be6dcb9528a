#!/usr/bin/env bash
# Builds and runs every test of mossgate:
#   1. release build (optimised, with debug info) and its tests under ctest
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. every libFuzzer target for a bounded time, from its seed corpus (clang)
#   4. the browser tests against the release binary
# Installs what is missing first. Exits non-zero when any step fails.
#   MOSSGATE_FUZZ_SECONDS   time per fuzz target (default 45)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Paths below the checkout are cached relative to it, so every clone shares
# one compiler cache.
export CCACHE_BASEDIR="${root}"
cd "${root}"
"${root}/scripts/setup.sh" test || { echo "test.sh: setup failed" >&2; exit 1; }

jobs="$(nproc)"
fuzzSeconds="${MOSSGATE_FUZZ_SECONDS:-45}"
export CTEST_OUTPUT_ON_FAILURE=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

passed=0
failed=0
summary=()

# step NAME COMMAND...: runs one step, times it, records the outcome.
step() {
  local name="$1"
  shift
  local start="${SECONDS}"
  echo
  echo "=== ${name}"
  if "$@"; then
    summary+=("PASS  ${name} ($((SECONDS - start)) s)")
    passed=$((passed + 1))
  else
    summary+=("FAIL  ${name} ($((SECONDS - start)) s)")
    failed=$((failed + 1))
  fi
}

configureAndBuild() {
  local dir="$1"
  shift
  cmake -S "${root}" -B "${dir}" -G Ninja "$@" && cmake --build "${dir}" -j "${jobs}"
}

releaseTests() {
  configureAndBuild build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGATE_TESTS=ON &&
    (cd build/release && ctest --output-on-failure -j "${jobs}")
}

sanitizerTests() {
  # LeakSanitizer works here (also as root), so leaks fail the run too.
  configureAndBuild build/asan -DCMAKE_BUILD_TYPE=Debug -DMOSSGATE_SANITIZE=ON -DMOSSGATE_TESTS=ON &&
    (cd build/asan && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
      ctest --output-on-failure -j "${jobs}")
}

fuzzTargets() {
  CXX=clang++ CC=clang configureAndBuild build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGATE_FUZZ=ON \
    -DMOSSGATE_TESTS=OFF || return 1
  local sources=(tests/fuzz/*_fuzz.cpp)
  if [[ ! -e "${sources[0]}" ]]; then
    echo "no fuzz targets"
    return 0
  fi
  local scratch
  scratch="$(mktemp -d)"
  local status=0
  for source in "${sources[@]}"; do
    local target
    target="$(basename "${source}" .cpp)"
    local corpus="${scratch}/${target}"
    mkdir -p "${corpus}"
    # The repository's seeds are copied: libFuzzer writes new inputs into this folder.
    local seeds="tests/fuzz/corpus/${target%_fuzz}"
    if [[ -d "${seeds}" ]]; then cp -R "${seeds}/." "${corpus}/"; fi
    echo "--- ${target} (${fuzzSeconds} s)"
    if ! (cd "${scratch}" && ASAN_OPTIONS="detect_leaks=1" "${root}/build/fuzz/tests/${target}" \
        -max_total_time="${fuzzSeconds}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${corpus}" \
        > "${scratch}/${target}.log" 2>&1); then
      tail -n 60 "${scratch}/${target}.log"
      echo "fuzz target ${target} failed; the crashing input is in ${scratch}"
      status=1
    else
      grep -E "^(stat::number_of_executed_units|Done )" "${scratch}/${target}.log" || true
    fi
  done
  if ((status == 0)); then rm -rf "${scratch}"; fi
  return "${status}"
}

browserTests() {
  MOSSGATE_BIN="${root}/build/release/src/server/mossgate" bash tests/browser/run.sh
}

total="${SECONDS}"
step "release build and tests" releaseTests
step "sanitizer build and tests" sanitizerTests
if command -v clang++ >/dev/null; then
  step "fuzz targets" fuzzTargets
else
  echo "test.sh: clang++ not found, fuzz targets skipped"
fi
if [[ -f tests/browser/run.sh ]]; then
  if [[ -x build/release/src/server/mossgate ]]; then
    step "browser tests" browserTests
  else
    summary+=("FAIL  browser tests (no release binary)")
    failed=$((failed + 1))
  fi
fi

echo
echo "=== summary ($((SECONDS - total)) s)"
printf '%s\n' "${summary[@]}"
echo "steps: ${passed} passed, ${failed} failed"
((failed == 0))
