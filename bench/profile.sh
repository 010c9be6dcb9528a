#!/usr/bin/env bash
# Profiles mossgate under one workload of the benchmark and prints where its
# time goes.
#
#   bench/profile.sh WORKLOAD [SECONDS]            perf, cpu-clock sampling
#   bench/profile.sh --callgrind WORKLOAD [SECONDS] valgrind callgrind
#   bench/profile.sh --icache WORKLOAD [SECONDS]    callgrind with its cache
#                                                   model: instruction-cache
#                                                   misses per request too
#
# WORKLOAD: small (4 KiB file, keep-alive), browser (the same with a
#           browser's twelve request fields), range (random 64 KiB ranges),
#           list10000, list100 (directory pages), download (one 1 GiB GET),
#           upload (multipart uploads of the 1 GiB file)
#
# perf samples on the cpu-clock timer (this machine has no hardware counters)
# and sees kernel time too; callgrind counts user-space instructions only.
# Uses MOSSGATE_BIN or build-bench/src/server/mossgate. Reports land in
# $PROFILE_OUT (default /var/tmp/mossgate-profile). The server runs on core
# BENCH_SERVER_CORE and the load on BENCH_LOAD_CORE (default 0 and 1, as in
# bench/run.sh). Under callgrind a wrk workload also prints the user-space
# instructions per request (the counters are zeroed after start-up).
set -uo pipefail
export LC_ALL=C

TOOL=perf
CACHE_SIM=()
if [[ ${1:-} == --callgrind ]]; then TOOL=callgrind; shift; fi
if [[ ${1:-} == --icache ]]; then TOOL=callgrind; CACHE_SIM=(--cache-sim=yes); shift; fi
WORKLOAD=${1:?workload: small range list10000 list100 download upload}
SECS=${2:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=${MOSSGATE_BIN:-$ROOT/build-bench/src/server/mossgate}
SERVER_CORE=${BENCH_SERVER_CORE:-0}
LOAD_CORE=${BENCH_LOAD_CORE:-1}
OUT=${PROFILE_OUT:-/var/tmp/mossgate-profile}
PY=/usr/bin/python3
[[ -x $BIN ]] || { echo "no mossgate binary at $BIN" >&2; exit 1; }
mkdir -p "$OUT"

S=$(mktemp -d "${BENCH_TMP:-/var/tmp}/mossgate-profile.XXXXXX")
SERVER=""
cleanup() {
  [[ -n $SERVER ]] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$S"
}
trap cleanup EXIT

BIG_BYTES=$((1 << 30))
"$PY" "$HERE/fixture.py" "$S/tree" "$BIG_BYTES"
PORT=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL=http://127.0.0.1:$PORT

if [[ $TOOL == callgrind ]]; then
  taskset -c "$SERVER_CORE" valgrind --tool=callgrind "${CACHE_SIM[@]}" --callgrind-out-file="$OUT/callgrind.$WORKLOAD.out" \
    "$BIN" -p "$PORT" -d "$S/tree" >"$S/server.log" 2>&1 &
else
  taskset -c "$SERVER_CORE" "$BIN" -p "$PORT" -d "$S/tree" >"$S/server.log" 2>&1 &
fi
SERVER=$!
for _ in $(seq 300); do curl -s -o /dev/null --max-time 1 "$URL/small.bin" && break; sleep 0.1; done

load() {
  case $WORKLOAD in
    small) taskset -c "$LOAD_CORE" wrk -t1 -c64 -d"${SECS}s" "$URL/small.bin" ;;
    browser) taskset -c "$LOAD_CORE" wrk -t1 -c64 -d"${SECS}s" -s "$HERE/browser.lua" "$URL/small.bin" ;;
    range) BENCH_BIG_SIZE=$BIG_BYTES taskset -c "$LOAD_CORE" wrk -t1 -c64 -d"${SECS}s" -s "$HERE/range.lua" "$URL/big.bin" ;;
    list10000) taskset -c "$LOAD_CORE" wrk -t1 -c4 -d"${SECS}s" --timeout 30s "$URL/d10000/" ;;
    list100) taskset -c "$LOAD_CORE" wrk -t1 -c64 -d"${SECS}s" "$URL/d100/" ;;
    download) taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time "$((SECS * 10))" -w '%{speed_download} B/s\n' "$URL/big.bin" ;;
    upload)
      local end=$((SECONDS + SECS))
      while ((SECONDS < end)); do
        taskset -c "$LOAD_CORE" curl -s -o /dev/null -H 'Expect:' --max-time 300 -F "file=@$S/tree/big.bin;filename=p.bin" \
          -w '%{http_code} %{speed_upload} B/s\n' "$URL/up/"
      done ;;
    *) echo "unknown workload $WORKLOAD" >&2; exit 2 ;;
  esac
}

if [[ $TOOL == callgrind ]]; then
  callgrind_control -z "$SERVER" >/dev/null 2>&1   # drop start-up costs
  load | tee "$S/load.out"
  callgrind_control -d "$SERVER" >/dev/null 2>&1
  sleep 1
  # The dump of the load, taken before the server ends: at its end callgrind
  # writes what came after the dump to a newer file.
  f=$(ls -t "$OUT"/callgrind."$WORKLOAD".out* | head -1)
  kill "$SERVER"; wait "$SERVER" 2>/dev/null; SERVER=""
  # Every function, not only those that make up the default 99 %: callgrind
  # books a coroutine's resumption to io_context::run, which so "covers" all
  # of the cost and would be the only function listed.
  callgrind_annotate --auto=no --threshold=100 --inclusive=no "$f" 2>/dev/null | head -80 >"$OUT/$WORKLOAD.callgrind.self.txt"
  callgrind_annotate --auto=no --threshold=100 --inclusive=yes "$f" 2>/dev/null | head -80 >"$OUT/$WORKLOAD.callgrind.incl.txt"
  cat "$OUT/$WORKLOAD.callgrind.self.txt"
  # Requests still in flight when wrk stops are served but not counted: at
  # most one per connection, a fraction of a percent of a run's requests.
  requests=$(awk '/requests in/ { print $1 }' "$S/load.out")
  # The summary's counts come in the order of its events line: Ir first,
  # and with the cache model I1mr (first-level instruction-cache misses).
  # The model takes this machine's cache sizes; its desc line names them.
  events=$(sed -n 's/^events: //p' "$f")
  summary=$(sed -n 's/^summary: //p' "$f")
  icache=$(sed -n 's/^desc: I1 cache: *//p' "$f")
  [[ -n $requests && -n $summary ]] &&
    awk -v e="$events" -v s="$summary" -v n="$requests" -v ic="$icache" 'BEGIN {
      if (n <= 0) exit
      split(e, name, " "); split(s, count, " ")
      for (i in name) c[name[i]] = count[i]
      printf "%.0f instructions per request (%d requests)\n", c["Ir"] / n, n
      if ("I1mr" in c) printf "%.0f first-level instruction-cache misses per request (model: %s)\n", c["I1mr"] / n, ic
    }'
else
  perf record -e cpu-clock -F 2000 -g -p "$SERVER" -o "$OUT/perf.$WORKLOAD.data" -- sleep "$((SECS + 1))" \
    >/dev/null 2>&1 &
  rec=$!
  sleep 0.3
  load
  wait "$rec"
  perf report -i "$OUT/perf.$WORKLOAD.data" --no-children --sort dso,sym --stdio 2>/dev/null |
    grep -v '^$' | grep -E '^ +[0-9.]+%' | head -50 >"$OUT/$WORKLOAD.perf.self.txt"
  perf report -i "$OUT/perf.$WORKLOAD.data" --children --sort sym --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -60 >"$OUT/$WORKLOAD.perf.children.txt"
  cat "$OUT/$WORKLOAD.perf.self.txt"
fi
echo "reports in $OUT" >&2
