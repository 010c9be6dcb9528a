#!/usr/bin/env bash
# Builds and runs every test of mossgate:
#   1. release build (gcc, optimised, with debug info) and its tests under
#      ctest: the tests that run the server (loopback, process, reliability)
#   2. one clang build with AddressSanitizer + UndefinedBehaviorSanitizer:
#      every test, the unit tests included, except the load tests (ctest label
#      "load", whose figures only the release build judges), and every
#      libFuzzer target for a bounded time from its seed corpus, as many
#      targets at once as there are cores
#   3. the browser tests against the release binary
# Installs what is missing first. Exits non-zero when any step fails.
#   MOSSGATE_FUZZ_SECONDS   time per fuzz target (default 45)
#   CCACHE_DIR, CCACHE_MAXSIZE   the compiler cache (default ~/.cache/ccache, 2 GB)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "${root}"
"${root}/scripts/setup.sh" test || { echo "test.sh: setup failed" >&2; exit 1; }

# The build keys cached objects on paths relative to the checkout (see
# CMakeLists.txt), so every clone on this machine shares one compiler cache.
# Both builds of one source state take a few hundred MB of it, compressed.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"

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
  # The unit tests run once, sanitized: their code is compiled into both
  # builds, and the loopback tests drive it through the server in this one.
  configureAndBuild build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGATE_TESTS=ON -DMOSSGATE_UNIT_TESTS=OFF &&
    (cd build/release && ctest --output-on-failure -j "${jobs}")
}

sanitizerBuild() {
  CXX=clang++ CC=clang configureAndBuild build/asan -DCMAKE_BUILD_TYPE=Debug -DMOSSGATE_SANITIZE=ON \
    -DMOSSGATE_FUZZ=ON -DMOSSGATE_TESTS=ON
}

sanitizerTests() {
  # LeakSanitizer works here (also as root), so leaks fail the run too.
  (cd build/asan && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
    ctest --output-on-failure -j "${jobs}" --label-exclude load)
}

# fuzzOne TARGET SCRATCH: runs one fuzz target from a copy of its seeds; its
# output goes to SCRATCH/TARGET.log.
fuzzOne() {
  local target="$1" scratch="$2"
  local corpus="${scratch}/${target}"
  mkdir -p "${corpus}"
  # The repository's seeds are copied: libFuzzer writes new inputs into this folder.
  local seeds="tests/fuzz/corpus/${target%_fuzz}"
  if [[ -d "${seeds}" ]]; then cp -R "${seeds}/." "${corpus}/"; fi
  (cd "${scratch}" && ASAN_OPTIONS="detect_leaks=1" "${root}/build/asan/tests/${target}" \
    -max_total_time="${fuzzSeconds}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${corpus}" \
    > "${scratch}/${target}.log" 2>&1)
}

# A fuzz target runs on one core, so as many run at once as there are cores:
# each still has a core to itself for its whole time.
fuzzTargets() {
  local sources=(tests/fuzz/*_fuzz.cpp)
  if [[ ! -e "${sources[0]}" ]]; then
    echo "no fuzz targets"
    return 0
  fi
  local scratch
  scratch="$(mktemp -d)"
  local status=0
  local -A running=()
  local finished target code
  # reap: waits for one running target and reports it.
  reap() {
    wait -n -p finished
    code=$?
    target="${running[${finished}]}"
    unset "running[${finished}]"
    echo "--- ${target} (${fuzzSeconds} s)"
    if ((code != 0)); then
      tail -n 60 "${scratch}/${target}.log"
      echo "fuzz target ${target} failed; the crashing input is in ${scratch}"
      status=1
    else
      grep -E "^(stat::number_of_executed_units|Done )" "${scratch}/${target}.log" || true
    fi
  }
  for source in "${sources[@]}"; do
    while ((${#running[@]} >= jobs)); do reap; done
    target="$(basename "${source}" .cpp)"
    fuzzOne "${target}" "${scratch}" &
    running[$!]="${target}"
  done
  while ((${#running[@]} > 0)); do reap; done
  if ((status == 0)); then rm -rf "${scratch}"; fi
  return "${status}"
}

browserTests() {
  MOSSGATE_BIN="${root}/build/release/src/server/mossgate" bash tests/browser/run.sh
}

total="${SECONDS}"
step "release build and tests" releaseTests
step "sanitizer build" sanitizerBuild
if [[ -x build/asan/tests/unit_tests ]]; then
  step "sanitizer tests" sanitizerTests
  step "fuzz targets" fuzzTargets
else
  summary+=("FAIL  sanitizer tests and fuzz targets (no sanitizer build)")
  failed=$((failed + 1))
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
