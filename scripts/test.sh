#!/usr/bin/env bash
# Builds and runs every test of mossgate:
#   1. release build (gcc, optimised, with debug info) and its tests under
#      ctest: the tests that run the server (loopback, process, reliability)
#   2. one clang build with AddressSanitizer + UndefinedBehaviorSanitizer:
#      every test, the unit tests included, except the load tests (ctest label
#      "load", whose figures only the release build judges)
#   3. every libFuzzer target of that build for a bounded time from its seed
#      corpus, and the browser tests against the release binary: each on a
#      core of its own, as many at once as there are cores
# Installs what is missing first. Exits non-zero when any step fails.
#   MOSSGATE_FUZZ_SECONDS   time per fuzz target (default 45)
#   MOSSGATE_CMAKE_ARGS     more CMake arguments for both builds
#   CCACHE_DIR, CCACHE_MAXSIZE   the compiler cache (default ~/.cache/ccache, 2 GB)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "${root}"
"${root}/scripts/setup.sh" test || { echo "test.sh: setup failed" >&2; exit 1; }

# Both builds of one source state take a few hundred MB of the compiler
# cache, compressed.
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
  # shellcheck disable=SC2086 # the extra arguments are words
  cmake -S "${root}" -B "${dir}" -G Ninja "$@" ${MOSSGATE_CMAKE_ARGS:-} && cmake --build "${dir}" -j "${jobs}"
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

# fuzzOne TARGET: runs one fuzz target from a copy of its seeds, in
# ${poolScratch}/TARGET, where a crashing input is left.
fuzzOne() {
  local target="$1"
  local corpus="${poolScratch}/${target}"
  mkdir -p "${corpus}"
  # The repository's seeds are copied: libFuzzer writes new inputs into this folder.
  local seeds="tests/fuzz/corpus/${target%_fuzz}"
  if [[ -d "${seeds}" ]]; then cp -R "${seeds}/." "${corpus}/"; fi
  (cd "${corpus}" && ASAN_OPTIONS="detect_leaks=1" "${root}/build/asan/tests/${target}" \
    -max_total_time="${fuzzSeconds}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${corpus}")
}

browserTests() {
  MOSSGATE_BIN="${root}/build/release/src/server/mossgate" bash tests/browser/run.sh
}

# runPool "NAME|FUNCTION ARGS..." ...: runs each job pinned to a core of its
# own, as many at once as there are cores, each a step of the summary. A fuzz
# target keeps its core for its whole time; the browser tests, which wait on
# the browser more than they compute, take the core the last target leaves
# free. A job's output goes to its log, shown when it ends: the last lines
# when it passed, all of it when it failed.
runPool() {
  poolScratch="$(mktemp -d)"
  local -A running=() startedAt=() coreOf=()
  local free=() command=()
  local core entry name finished code log kept=0
  for ((core = 0; core < jobs; core++)); do free+=("${core}"); done
  reap() {
    wait -n -p finished
    code=$?
    name="${running[${finished}]}"
    log="${poolScratch}/${name// /_}.log"
    echo
    echo "=== ${name}"
    if ((code == 0)); then
      tail -n 12 "${log}"
      summary+=("PASS  ${name} ($((SECONDS - startedAt[${finished}])) s)")
      passed=$((passed + 1))
    else
      cat "${log}"
      echo "${name} failed; its files are in ${poolScratch}"
      kept=1
      summary+=("FAIL  ${name} ($((SECONDS - startedAt[${finished}])) s)")
      failed=$((failed + 1))
    fi
    free+=("${coreOf[${finished}]}")
    unset "running[${finished}]"
  }
  for entry in "$@"; do
    while ((${#running[@]} >= jobs)); do reap; done
    name="${entry%%|*}"
    read -ra command <<< "${entry#*|}"
    core="${free[0]}"
    free=("${free[@]:1}")
    (taskset -cp "${core}" "${BASHPID}" > /dev/null 2>&1; "${command[@]}") > "${poolScratch}/${name// /_}.log" 2>&1 &
    running[$!]="${name}"
    startedAt[$!]="${SECONDS}"
    coreOf[$!]="${core}"
    echo "--- ${name}: started on core ${core}"
  done
  while ((${#running[@]} > 0)); do reap; done
  if ((kept == 0)); then rm -rf "${poolScratch}"; fi
}

total="${SECONDS}"
step "release build and tests" releaseTests
step "sanitizer build" sanitizerBuild
pool=()
if [[ -x build/asan/tests/unit_tests ]]; then
  step "sanitizer tests" sanitizerTests
  for source in tests/fuzz/*_fuzz.cpp; do
    if [[ -e "${source}" ]]; then
      target="$(basename "${source}" .cpp)"
      pool+=("fuzz target ${target}|fuzzOne ${target}")
    fi
  done
else
  summary+=("FAIL  sanitizer tests and fuzz targets (no sanitizer build)")
  failed=$((failed + 1))
fi
if [[ -f tests/browser/run.sh ]]; then
  if [[ -x build/release/src/server/mossgate ]]; then
    pool+=("browser tests|browserTests")
  else
    summary+=("FAIL  browser tests (no release binary)")
    failed=$((failed + 1))
  fi
fi
runPool "${pool[@]}"

echo
echo "=== summary ($((SECONDS - total)) s)"
printf '%s\n' "${summary[@]}"
echo "steps: ${passed} passed, ${failed} failed"
((failed == 0))
