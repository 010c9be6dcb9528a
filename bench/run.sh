#!/usr/bin/env bash
# Benchmarks mossgate against nginx, lighttpd (as configured and with its
# stat cache disabled), h2o and `python3 -m http.server`, all serving one
# fixture tree on loopback in one run. Servers are pinned to core 0, load
# generators to core 1. Prints one table (and saves it, with the run's date,
# machine and load, to $BENCH_OUT).
#
#   bench/run.sh            full run (medians of 3 repeats after a warm-up)
#   bench/run.sh --quick    one short repeat of everything
#   bench/run.sh --syscalls system calls per request of every server
#                           (strace -c) and mossgate's heap allocations per
#                           request (bench/alloc_count.c preloaded); the
#                           same as bench/syscalls.sh
#   bench/run.sh --both-cores  the 4 KiB row only, mossgate on the server's
#                           and the load's cores (two loops, one sharing
#                           core 1 with wrk) beside the peers, each
#                           single-threaded on core 0
#
# Environment:
#   MOSSGATE_BIN   use this binary instead of building build-bench (Release)
#   BENCH_TMP      parent of the scratch directory (default /var/tmp); uploads,
#                  nginx's body temp files and dd all write there
#   BENCH_OUT      where the table goes (default /var/tmp/mossgate-bench-last.md)
#   BENCH_KEEP=1   keep the scratch directory and server logs
#   BENCH_SCALE    where the 100,000- and 1,000,000-entry directories of the
#                  scale rows live (default /var/tmp/mossgate-bench-scale);
#                  made on the first run, reused afterwards
#   BENCH_SYSCALL_OUT  where --syscalls writes its table
#                  (default /var/tmp/mossgate-syscalls-last.md)
#   BENCH_SERVER_CORE, BENCH_LOAD_CORE  the cores servers and load
#                  generators are pinned to (default 0 and 1), so that two
#                  runs on a machine with more cores do not share theirs
set -uo pipefail
export LC_ALL=C

QUICK=0
SYSCALLS=0
BOTH_CORES=0
for arg in "$@"; do
  case $arg in
    --quick) QUICK=1 ;;
    --syscalls) SYSCALLS=1 ;;
    --both-cores) BOTH_CORES=1 ;;
    -h | --help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
if ((QUICK)); then REPEATS=1; DUR=2; WARM=1; LAT_DUR=5; else REPEATS=3; DUR=5; WARM=2; LAT_DUR=10; fi
BIG_BYTES=$((1 << 30))
IDLE_CONNS=2000
CONNS=64
LIST_CONNS=4
SERVERS=(mossgate nginx lighttpd lighttpd-nostat h2o python)
# The peers every ratio is taken against; h2o's directory page lists names
# only (no stat per entry, no size or date), so it does not count for the
# listing rows.
PEERS=(nginx lighttpd lighttpd-nostat h2o)
LISTING_PEERS=(nginx lighttpd lighttpd-nostat)
if ((SYSCALLS)); then
  # The system-call rows need no 1 GiB file, no scale tree and no python.
  SERVERS=(mossgate nginx lighttpd lighttpd-nostat h2o)
  BIG_BYTES=$((16 << 20))
fi
if ((BOTH_CORES)); then
  SERVERS=(mossgate nginx lighttpd lighttpd-nostat h2o)
  BIG_BYTES=$((16 << 20))
fi
SERVER_CORE=${BENCH_SERVER_CORE:-0}
LOAD_CORE=${BENCH_LOAD_CORE:-1}
START_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
START_DATE=$(date -u '+%Y-%m-%d %H:%M UTC')
RUN_START=$SECONDS

say() { printf '[bench %3ds] %s\n' $((SECONDS - RUN_START)) "$*" >&2; }
die() { say "error: $*"; exit 1; }

# ---------------------------------------------------------------- tools
install_missing() {
  local need=() policy_added=0
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
  command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] || need+=(lighttpd)
  command -v h2o >/dev/null || [[ -x /usr/sbin/h2o ]] || need+=(h2o)
  command -v wrk >/dev/null || need+=(wrk)
  ((!SYSCALLS)) || command -v strace >/dev/null || need+=(strace)
  command -v curl >/dev/null || need+=(curl)
  [[ -x /usr/bin/python3 ]] || need+=(python3)
  command -v taskset >/dev/null || need+=(util-linux)
  ((${#need[@]})) || return 0
  say "installing: ${need[*]}"
  # Keep the packages' own service scripts from starting daemons on port 80.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && policy_added=1
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  local rc=$?
  ((policy_added)) && rm -f /usr/sbin/policy-rc.d
  ((rc == 0)) || die "apt-get install failed"
}
install_missing
export PATH="$PATH:/usr/sbin:/sbin"
PY=/usr/bin/python3
NGINX=$(command -v nginx)
LIGHTTPD=$(command -v lighttpd)
H2O=$(command -v h2o)
HZ=$(getconf CLK_TCK)

# ---------------------------------------------------------------- build
if [[ -n ${MOSSGATE_BIN:-} ]]; then
  BIN=$MOSSGATE_BIN
else
  BUILD=$ROOT/build-bench
  say "building mossgate (Release) in $BUILD"
  "$ROOT/scripts/setup.sh" build >/dev/null || die "installing the build's packages failed"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSGATE_TESTS=OFF >/dev/null ||
    die "cmake configure failed"
  cmake --build "$BUILD" --target mossgate -j 2 >/dev/null || die "build failed"
  BIN=$BUILD/src/server/mossgate
fi
[[ -x $BIN ]] || die "no mossgate binary at $BIN"

# ---------------------------------------------------------------- scratch + cleanup
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
S=$(mktemp -d "${BENCH_TMP:-/var/tmp}/mossgate-bench.XXXXXX") || die "mktemp failed"
mkdir -p "$S/log" "$S/dav" "$S/tmp/nginx-body" "$S/tmp/nginx-misc"
declare -A PID PORT
BG_PIDS=()

cleanup() {
  local name p
  touch "$S/stop" "$S/release" 2>/dev/null
  for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "$S"/upl.*.pid; do [[ -e $p ]] && kill "$(cat "$p")" 2>/dev/null; done
  for name in "${!PID[@]}"; do kill "${PID[$name]}" 2>/dev/null; done
  for name in "${!PID[@]}"; do
    for _ in $(seq 50); do kill -0 "${PID[$name]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${PID[$name]}" 2>/dev/null
  done
  wait 2>/dev/null
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then say "kept $S"; else rm -rf "$S"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "fixture in $S/tree"
"$PY" "$HERE/fixture.py" "$S/tree" "$BIG_BYTES" || die "fixture failed"
if ((!SYSCALLS && !BOTH_CORES)); then
  SCALE=${BENCH_SCALE:-/var/tmp/mossgate-bench-scale}
  say "scale directories in $SCALE (made once, then reused)"
  "$PY" "$HERE/fixture.py" --scale "$SCALE" || die "scale fixture failed"
  ln -s "$SCALE" "$S/tree/scale" || die "cannot link $SCALE into the tree"
fi
BIG=$S/tree/big.bin
SMALL=$S/tree/small.bin

read -r -a ports < <("$PY" - "${#SERVERS[@]}" <<'EOF'
import socket, sys
ss = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in ss:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])
EOF
)
for i in "${!SERVERS[@]}"; do PORT[${SERVERS[$i]}]=${ports[$i]}; done

# ---------------------------------------------------------------- server configs
mime_include=""
[[ -r /etc/nginx/mime.types ]] && mime_include="include /etc/nginx/mime.types;"
cat >"$S/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile 16384;
user root;
pid $S/nginx.pid;
error_log $S/log/nginx-error.log warn;
events { worker_connections 8192; }
http {
  $mime_include
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  gzip on;
  gzip_comp_level 1;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path $S/tmp/nginx-body;
  proxy_temp_path $S/tmp/nginx-misc/proxy;
  fastcgi_temp_path $S/tmp/nginx-misc/fastcgi;
  uwsgi_temp_path $S/tmp/nginx-misc/uwsgi;
  scgi_temp_path $S/tmp/nginx-misc/scgi;
  server {
    listen 127.0.0.1:${PORT[nginx]};
    root $S/tree;
    location / { autoindex on; }
    location /dav/ {
      root $S;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
EOF

cat >"$S/lighttpd.conf" <<EOF
server.document-root = "$S/tree"
server.bind = "127.0.0.1"
server.port = ${PORT[lighttpd]}
server.modules = ( "mod_dirlisting", "mod_deflate" )
deflate.mimetypes = ( "text/html" )
deflate.allowed-encodings = ( "gzip" )
deflate.compression-level = 1
server.pid-file = "$S/lighttpd.pid"
server.errorlog = "$S/log/lighttpd-error.log"
server.network-backend = "sendfile"
server.max-fds = 16384
server.max-connections = 8192
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 300
dir-listing.activate = "enable"
mimetype.assign = ( "" => "application/octet-stream" )
EOF

# The same lighttpd with its stat cache off: every request stats its path
# (and a listing every entry), as mossgate does.
sed -e "s|^server.port = .*|server.port = ${PORT[lighttpd-nostat]}|" \
  -e "s|lighttpd.pid|lighttpd-nostat.pid|" -e "s|lighttpd-error.log|lighttpd-nostat-error.log|" \
  "$S/lighttpd.conf" >"$S/lighttpd-nostat.conf"
echo 'server.stat-cache-engine = "disable"' >>"$S/lighttpd-nostat.conf"

# h2o: one worker thread, no access log (none is configured), directory
# pages on, gzip at level 1 for what it deems compressible (text/html among
# it), idle keep-alive connections kept as long as the others keep them.
# It runs as root so that it can read the scratch tree (mode 0700).
cat >"$S/h2o.conf" <<EOF
num-threads: 1
user: root
pid-file: $S/h2o.pid
error-log: $S/log/h2o-error.log
max-connections: 8192
http1-request-timeout: 300
compress: { gzip: 1 }
compress-minimum-size: 20
listen:
  host: 127.0.0.1
  port: ${PORT[h2o]}
hosts:
  default:
    paths:
      /:
        file.dir: $S/tree
        file.dirlisting: ON
EOF

start_server() { # name command...
  local name=$1; shift
  [[ " ${SERVERS[*]} " == *" $name "* ]] || return 0
  if ((BOTH_CORES)) && [[ $name == mossgate ]]; then
    # The server's core and the load's: two loops, as on a two-core
    # machine, however many cores this one has.
    taskset -c "$SERVER_CORE,$LOAD_CORE" "$@" >"$S/log/$name.out" 2>&1 &
  else
    taskset -c "$SERVER_CORE" "$@" >"$S/log/$name.out" 2>&1 &
  fi
  PID[$name]=$!
}

url() { echo "http://127.0.0.1:${PORT[$1]}$2"; }

wait_ready() { # name
  local i
  for i in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$(url "$1" /small.bin)" && return 0
    kill -0 "${PID[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  say "$1 did not come up; its output:"; tail -5 "$S/log/$1.out" >&2
  return 1
}

say "starting servers: $(for name in "${SERVERS[@]}"; do printf '%s:%s ' "$name" "${PORT[$name]}"; done)"
if ((SYSCALLS)); then
  # mossgate counts its heap allocations in a file the script reads.
  cc -O2 -shared -fPIC -o "$S/alloc_count.so" "$HERE/alloc_count.c" || die "cannot build the allocation counter"
  ALLOC_FILE=$S/alloc.counts
  start_server mossgate env ALLOC_COUNT_FILE="$ALLOC_FILE" LD_PRELOAD="$S/alloc_count.so" \
    "$BIN" -p "${PORT[mossgate]}" -d "$S/tree"
else
  start_server mossgate "$BIN" -p "${PORT[mossgate]}" -d "$S/tree"
fi
start_server nginx "$NGINX" -e "$S/log/nginx-error.log" -c "$S/nginx.conf"
start_server lighttpd "$LIGHTTPD" -D -f "$S/lighttpd.conf"
start_server lighttpd-nostat "$LIGHTTPD" -D -f "$S/lighttpd-nostat.conf"
start_server h2o "$H2O" -c "$S/h2o.conf"
start_server python "$PY" -m http.server --bind 127.0.0.1 --directory "$S/tree" "${PORT[python]:-0}"
declare -A UP
for name in "${SERVERS[@]}"; do
  if wait_ready "$name"; then UP[$name]=1; else UP[$name]=0; fi
done
((UP[nginx] && UP[lighttpd])) || die "a peer server failed to start"
for name in lighttpd-nostat h2o; do ((UP[$name])) || say "warning: $name did not start; its column stays empty"; done

# ---------------------------------------------------------------- /proc helpers
pids_of() { # name -> the server's process and its descendants
  local todo=("${PID[$1]}") p
  while ((${#todo[@]})); do
    p=${todo[0]}; todo=("${todo[@]:1}")
    [[ -d /proc/$p ]] || continue
    echo "$p"
    # shellcheck disable=SC2207
    todo+=($(cat /proc/"$p"/task/*/children 2>/dev/null))
  done
}

cpu_ticks() { # name -> utime+stime of all its processes (all threads)
  local sum=0 p s
  for p in $(pids_of "$1"); do
    s=$(<"/proc/$p/stat") || continue
    s=${s##*) }
    read -r -a f <<<"$s"
    sum=$((sum + f[11] + f[12]))
  done
  echo "$sum"
}

mem_kb() { # name field (VmRSS | VmHWM) -> summed over its processes
  local sum=0 p v
  for p in $(pids_of "$1"); do
    v=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

reset_peak() { local p; for p in $(pids_of "$1"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null; done; }

# ---------------------------------------------------------------- results
declare -A VALS     # "row|server" -> space-separated repeat values
declare -A NOTE     # "row|server" -> a short remark shown after the value
add() { VALS["$1|$2"]+="$3 "; }

median() {
  printf '%s\n' "$@" | grep -E '^[0-9.eE+-]+$' | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# Waits until the server stops burning CPU on requests that wrk abandoned at
# its deadline, so they are not charged to the next measurement.
settle() { # name
  local prev cur i
  prev=$(cpu_ticks "$1")
  for i in $(seq 100); do
    sleep 0.2
    cur=$(cpu_ticks "$1")
    ((cur - prev <= 1)) && return 0
    prev=$cur
  done
  say "warning: $1 still busy 20 s after wrk ended"
}

# One wrk run; sets W_RPS W_REQ W_BAD W_CPU (server CPU µs per request) W_P50 W_P99 (ms).
run_wrk() { # name path conns duration [extra wrk args...]
  local name=$1 path=$2 conns=$3 dur=$4; shift 4
  local t0 t1 out
  t0=$(cpu_ticks "$name")
  out=$(taskset -c "$LOAD_CORE" wrk -t1 -c"$conns" -d"${dur}s" --timeout 10s "$@" "$(url "$name" "$path")" 2>&1)
  t1=$(cpu_ticks "$name")
  ((${NO_SETTLE:-0})) || settle "$name"
  echo "== $name $path" >>"$S/log/wrk.log"; echo "$out" >>"$S/log/wrk.log"
  W_REQ=$(awk '/requests in/ { print $1 }' <<<"$out")
  W_RPS=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  W_BAD=$(awk '/Non-2xx/ { print $NF } /Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' <<<"$out" |
    awk '{ s += $1 } END { print s + 0 }')
  W_CPU=$(awk -v a="$t0" -v b="$t1" -v n="${W_REQ:-0}" -v hz="$HZ" 'BEGIN { if (n > 0) printf "%.2f", (b - a) * 1e6 / hz / n }')
  W_P50=$(awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
               $1 == "50%" { print ms($2) }' <<<"$out")
  W_P99=$(awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
               $1 == "99%" { print ms($2) }' <<<"$out")
  : "${W_RPS:=0}"
}

# Rows measured with wrk: warm-up, then the repeats interleaved over servers
# so that drift in the machine's load hits every server alike.
wrk_row() { # row cpu_row path conns [extra wrk args...]
  local row=$1 cpurow=$2 path=$3 conns=$4 name rep; shift 4
  for name in "${ACTIVE[@]}"; do run_wrk "$name" "$path" "$conns" "$WARM" "$@"; done
  for rep in $(seq "$REPEATS"); do
    for name in "${ACTIVE[@]}"; do
      run_wrk "$name" "$path" "$conns" "$DUR" "$@"
      if ((W_BAD > 0)); then
        NOTE["$row|$name"]="($W_BAD errors)"
        say "$row $name: $W_BAD non-2xx responses or socket errors"
      fi
      add "$row" "$name" "$W_RPS"
      add "$cpurow" "$name" "$W_CPU"
      say "$row $name rep $rep: $W_RPS req/s, $W_CPU us CPU/req"
    done
  done
}

# ---------------------------------------------------------------- sanity checks
ACTIVE=()
for name in "${SERVERS[@]}"; do
  ((UP[$name])) || { say "skipping $name: not running"; continue; }
  if ! curl -s "$(url "$name" /small.bin)" | cmp -s - "$SMALL"; then
    say "skipping $name: /small.bin does not match the fixture"; continue
  fi
  ACTIVE+=("$name")
done
RANGE_OK=()
for name in "${ACTIVE[@]}"; do
  code=$(curl -s -o "$S/range.out" --max-time 3 -r 1000-66535 -w '%{http_code}' "$(url "$name" /big.bin)")
  if [[ $code == 206 ]] && cmp -s "$S/range.out" <(tail -c +1001 "$BIG" | head -c 65536); then
    RANGE_OK+=("$name")
  else
    NOTE["R3|$name"]="n/a (no Range: HTTP $code)"
  fi
  for d in d10000 d100; do
    # grep reads the whole page: with -q it would stop at the first match and
    # curl's broken pipe would fail the pipeline.
    if ! curl -s --max-time 30 "$(url "$name" "/$d/")" | grep "entry-$(printf '%05d' $(( ${d#d} - 1 )))" >/dev/null; then
      say "warning: $name's listing of /$d/ lacks its last entry"
    fi
  done
done
rm -f "$S/range.out"
say "active: ${ACTIVE[*]}; Range support: ${RANGE_OK[*]}"

# ---------------------------------------------------------------- --syscalls: system calls and allocations per request
# strace -c -f on every process and thread of the server during one fixed
# wrk run; the calls counted, divided by the requests wrk completed. strace
# slows the server down many times over, so only the counts mean anything
# here, not the rate. Then mossgate alone, without strace: its allocation
# counter read before and after a wrk run of the same length.
SC_DUR=3
syscall_row() { # name path conns -> one table line; the raw strace table goes to the log
  local name=$1 path=$2 conns=$3 tracer args=() p raw=$S/log/strace-$name-${2//\//_}.txt
  for p in $(pids_of "$name"); do args+=(-p "$p"); done
  run_wrk "$name" "$path" "$conns" 1 # warm-up: descriptors and caches as in steady state
  strace -c -f -o "$raw" "${args[@]}" 2>"$S/log/strace-$name.err" &
  tracer=$!
  sleep 1.5 # attached to every thread before the load starts
  NO_SETTLE=1 run_wrk "$name" "$path" "$conns" "$SC_DUR"
  sleep 0.5
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null
  settle "$name"
  awk -v n="${W_REQ:-0}" -v name="$name" -v path="$path" '
    /^-+ / { sep++; next }
    sep == 1 && NF >= 5 { calls = $4; errs = (NF == 6 ? $5 : 0); sys = $NF
      if (n > 0 && calls / n >= 0.005) { part = sprintf("%s %.2f", sys, calls / n)
        if (errs / n >= 0.005) part = part sprintf(" (%.2f failed)", errs / n); parts[++k] = part; ord[k] = calls } }
    sep == 2 && $NF == "total" { total = (NF == 6 ? $4 : $4) }
    END { if (n <= 0 || total == "") { printf "| %s | %s | — | — | (no result) |\n", name, path; exit }
      # largest first
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (ord[j] > ord[i]) { t = ord[i]; ord[i] = ord[j]; ord[j] = t; t = parts[i]; parts[i] = parts[j]; parts[j] = t }
      line = ""; for (i = 1; i <= k; i++) line = line (i > 1 ? ", " : "") parts[i]
      printf "| %s | %s | %d | %.2f | %s |\n", name, path, n, total / n, line }' "$raw"
}

alloc_counts() { od -An -t u8 -N 24 "$ALLOC_FILE" | tr -s ' \n' ' '; }

alloc_row() { # path conns -> one table line for mossgate
  local path=$1 conns=$2 a0 f0 b0 a1 f1 b1
  run_wrk mossgate "$path" "$conns" 1
  read -r a0 f0 b0 <<<"$(alloc_counts)"
  run_wrk mossgate "$path" "$conns" "$SC_DUR"
  read -r a1 f1 b1 <<<"$(alloc_counts)"
  awk -v path="$path" -v n="${W_REQ:-0}" -v a=$((a1 - a0)) -v f=$((f1 - f0)) -v b=$((b1 - b0)) 'BEGIN {
    if (n > 0) printf "| %s | %d | %.2f | %.2f | %.0f |\n", path, n, a / n, f / n, b / n
    else printf "| %s | 0 | — | — | — |\n", path }'
}

if ((SYSCALLS)); then
  SC_OUT=${BENCH_SYSCALL_OUT:-/var/tmp/mossgate-syscalls-last.md}
  SC_PATHS=(/small.bin /d100/)
  # Requests still in flight when wrk stops are served (and traced) but not
  # counted, at most one per connection: under strace a listing takes
  # milliseconds, so the listing runs on few connections.
  sc_conns() { if [[ $1 == /small.bin ]]; then echo "$CONNS"; else echo "$LIST_CONNS"; fi; }
  {
    echo "Run: $START_DATE, $(basename "$0") $*${MOSSGATE_BIN:+ (MOSSGATE_BIN=$MOSSGATE_BIN)}"
    echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), Linux $(uname -r); load average at start $START_LOAD"
    echo
    echo "System calls per request (strace -c -f, wrk -t1 -d${SC_DUR}s, -c$CONNS for the 4 KiB file and -c$LIST_CONNS for the listing;"
    echo "calls under 0.005 per request left out):"
    echo
    echo "| server | path | requests | calls per request | by call |"
    echo "|---|---|---:|---:|---|"
  } >"$SC_OUT"
  for path in "${SC_PATHS[@]}"; do
    for name in "${ACTIVE[@]}"; do
      say "strace -c: $name $path"
      syscall_row "$name" "$path" "$(sc_conns "$path")" | tee -a "$SC_OUT" >&2
    done
  done
  if [[ " ${ACTIVE[*]} " == *" mossgate "* ]]; then
    {
      echo
      echo "mossgate's heap allocations per request (bench/alloc_count.c preloaded; the same wrk runs after a 1 s warm-up, no strace):"
      echo
      echo "| path | requests | allocations per request | frees per request | bytes asked per request |"
      echo "|---|---:|---:|---:|---:|"
    } >>"$SC_OUT"
    for path in "${SC_PATHS[@]}"; do
      say "allocations: mossgate $path"
      alloc_row "$path" "$(sc_conns "$path")" | tee -a "$SC_OUT" >&2
    done
  fi
  echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$SC_OUT"
  echo
  cat "$SC_OUT"
  say "saved to $SC_OUT"
  exit 0
fi

if ((BOTH_CORES)); then
  say "4 KiB file, wrk -t1 -c$CONNS, mossgate on both cores"
  wrk_row R1 C1 /small.bin "$CONNS"
  for name in "${ACTIVE[@]}"; do
    # shellcheck disable=SC2086 # the repeats are words
    printf '| %s | %s req/s | %s µs CPU/req |\n' "$name" "$(median ${VALS[R1|$name]})" "$(median ${VALS[C1|$name]})"
  done
  echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# ---------------------------------------------------------------- row 7: idle connections (fresh servers first)
idle_row() { # name
  local name=$1 before after ready=$S/idle.ready release=$S/idle.release client
  rm -f "$ready" "$release"
  curl -s -o /dev/null "$(url "$name" /small.bin)"
  sleep 0.5
  before=$(mem_kb "$name" VmRSS)
  taskset -c "$LOAD_CORE" "$PY" "$HERE/idle_conns.py" "${PORT[$name]}" "$IDLE_CONNS" partial "$ready" "$release" \
    >"$S/log/idle-$name.out" 2>&1 &
  client=$!
  BG_PIDS+=("$client")
  for _ in $(seq 900); do [[ -e $ready ]] && break; kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  if [[ ! -e $ready ]]; then
    say "idle connections against $name failed: $(tail -1 "$S/log/idle-$name.out")"
    NOTE["R7|$name"]="(failed)"
    kill "$client" 2>/dev/null; wait "$client" 2>/dev/null
    return
  fi
  after=$(mem_kb "$name" VmRSS)
  local open; open=$(sed 's/open=//' "$ready")
  touch "$release"; wait "$client" 2>/dev/null
  ((open > 0)) && add R7 "$name" "$(awk -v a="$before" -v b="$after" -v n="$open" 'BEGIN { printf "%.2f", (b - a) / n }')"
  ((open < IDLE_CONNS)) && NOTE["R7|$name"]="($open held)"
  say "R7 $name: RSS $before -> $after KiB with $open of $IDLE_CONNS connections held"
  sleep 0.5
}
say "row 7: $IDLE_CONNS idle connections (partial request header) per server"
for name in "${ACTIVE[@]}"; do idle_row "$name"; done
# Peak memory is for the serving rows; start it afresh after the idle burst.
for name in "${ACTIVE[@]}"; do reset_peak "$name"; done

# ---------------------------------------------------------------- row 1: 4 KiB keep-alive
say "row 1: 4 KiB file, wrk -t1 -c$CONNS -d${DUR}s"
wrk_row R1 C1 /small.bin "$CONNS"

# ---------------------------------------------------------------- row 2: 1 GiB downloads
download_once() { # name -> MB/s
  taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 120 -w '%{speed_download} %{size_download}' "$(url "$1" /big.bin)" |
    awk -v want="$BIG_BYTES" '$2 == want { printf "%.1f", $1 / 1e6 }'
}
download_four() { # name -> aggregate MB/s
  local i t0 t1 total=0 ok=1 out
  t0=$(date +%s.%N)
  for i in 1 2 3 4; do
    taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 240 -w '%{size_download}' "$(url "$1" /big.bin)" >"$S/dl.$i" &
  done
  wait
  t1=$(date +%s.%N)
  for i in 1 2 3 4; do
    out=$(<"$S/dl.$i"); [[ $out == "$BIG_BYTES" ]] || ok=0; total=$((total + ${out:-0}))
  done
  ((ok)) && awk -v b="$total" -v a="$t0" -v c="$t1" 'BEGIN { printf "%.1f", b / (c - a) / 1e6 }'
}
say "row 2: 1 GiB download, one and four at once"
for name in "${ACTIVE[@]}"; do download_once "$name" >/dev/null; done
for rep in $(seq "$REPEATS"); do
  for name in "${ACTIVE[@]}"; do
    v=$(download_once "$name"); add R2a "$name" "$v"
    w=$(download_four "$name"); add R2b "$name" "$w"
    say "R2 $name rep $rep: one ${v:-failed} MB/s, four ${w:-failed} MB/s"
  done
done

# ---------------------------------------------------------------- row 3: random 64 KiB ranges
say "row 3: random 64 KiB ranges of the 1 GiB file"
saved=("${ACTIVE[@]}"); ACTIVE=("${RANGE_OK[@]}")
BENCH_BIG_SIZE=$BIG_BYTES wrk_row R3 C3 /big.bin "$CONNS" -s "$HERE/range.lua"
ACTIVE=("${saved[@]}")

# ---------------------------------------------------------------- row 4: listings
# A 10,000-entry page takes tens of milliseconds; with 64 connections every
# response would finish at once near the end of the run, so fewer connections.
say "row 4: directory listings (10,000 entries with -c$LIST_CONNS, 100 entries with -c$CONNS)"
wrk_row R4a C4a /d10000/ "$LIST_CONNS"
wrk_row R4b C4b /d100/ "$CONNS"

# ---------------------------------------------------------------- row 6: peak memory over the serving rows
for name in "${ACTIVE[@]}"; do add R6 "$name" "$(awk -v k="$(mem_kb "$name" VmHWM)" 'BEGIN { printf "%.1f", k / 1024 }')"; done

# ---------------------------------------------------------------- rows 4c, 4d, 5e: the 10,000-entry page gzip-encoded
# Every server at gzip level 1 (nginx gzip_comp_level, lighttpd
# deflate.compression-level); python's server does not compress.
page_bytes() { # name path [curl args...] -> bytes of the body, "" when an asked-for gzip did not come
  local name=$1 path=$2 size; shift 2
  size=$(curl -s -D "$S/page.head" -o /dev/null --max-time 60 -w '%{size_download}' "$@" "$(url "$name" "$path")")
  if [[ " $* " == *"Accept-Encoding: gzip"* ]] && ! grep -qi '^content-encoding: *gzip' "$S/page.head"; then
    size=""
  fi
  rm -f "$S/page.head"
  echo "$size"
}
say "rows 4c-5e: the 10,000-entry page as is and gzip-encoded"
for name in "${ACTIVE[@]}"; do
  add P1 "$name" "$(page_bytes "$name" /d10000/)"
  v=$(page_bytes "$name" /d10000/ -H 'Accept-Encoding: gzip')
  if [[ -n $v ]]; then add P2 "$name" "$v"; else NOTE["P2|$name"]="n/a (not encoded)"; fi
done
wrk_row R4g C4g /d10000/ "$LIST_CONNS" -H 'Accept-Encoding: gzip'

# ---------------------------------------------------------------- scale rows: 100,000 and 1,000,000 entries
# One GET at a time, so the time is the page's own and the peak is one
# listing's. python's server is left out: a million-entry page takes it minutes.
scale_row() { # entries time_row memory_row [bytes_per_entry_row]
  local n=$1 trow=$2 mrow=$3 brow=${4:-} name rep out t size idle peak
  for name in "${ACTIVE[@]}"; do
    [[ $name == python ]] && { NOTE["$trow|$name"]="n/a"; NOTE["$mrow|$name"]="n/a"; continue; }
    for rep in $(seq "$REPEATS"); do
      sleep 0.5
      reset_peak "$name"
      idle=$(mem_kb "$name" VmRSS)
      out=$(taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 900 -w '%{http_code} %{time_total} %{size_download}' \
        "$(url "$name" "/scale/e$n/")")
      peak=$(mem_kb "$name" VmHWM)
      read -r code t size <<<"$out"
      if [[ $code != 200 ]]; then
        NOTE["$trow|$name"]="(failed: HTTP ${code:-none})"
        say "scale $n $name: HTTP ${code:-none}"
        continue
      fi
      add "$trow" "$name" "$(awk -v t="$t" 'BEGIN { printf "%.0f", t * 1000 }')"
      add "$mrow" "$name" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')"
      [[ -n $brow ]] && add "$brow" "$name" "$(awk -v p="$peak" -v i="$idle" -v n="$n" 'BEGIN { printf "%.0f", (p - i) * 1024 / n }')"
      say "scale $n $name rep $rep: $t s, page $size B, peak $peak KiB (idle $idle KiB)"
    done
  done
}
say "scale rows: listings of 100,000 and 1,000,000 entries, one GET at a time"
scale_row 100000 S1 S2
scale_row 1000000 S3 S4 S5

# ---------------------------------------------------------------- uploads
dd_speed() { # extra dd args -> MB/s
  local out secs
  sync
  out=$(dd if=/dev/zero of="$S/dd.bin" bs=1M count=$((BIG_BYTES >> 20)) "$@" 2>&1 | tail -1)
  rm -f "$S/dd.bin"
  secs=$(sed -n 's/.* copied, \([0-9.e+-]*\) s,.*/\1/p' <<<"$out")
  awk -v b="$BIG_BYTES" -v s="$secs" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6 }'
}
upload_mossgate() { # file name -> "MB/s http_code"
  taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 300 -H 'Expect:' -F "file=@$BIG;filename=$1" \
    -w '%{speed_upload} %{http_code}' "$(url mossgate /up/)" | awk '{ printf "%.1f %s", $1 / 1e6, $2 }'
}
upload_nginx() { # file name -> "MB/s http_code"
  taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 300 -H 'Expect:' -T "$BIG" \
    -w '%{speed_upload} %{http_code}' "$(url nginx "/dav/$1")" | awk '{ printf "%.1f %s", $1 / 1e6, $2 }'
}

say "uploads: raw write speed (dd) on $(df --output=source "$S" | tail -1)"
for rep in $(seq "$REPEATS"); do
  add U2 dd "$(dd_speed)"
  add U3 dd "$(dd_speed conv=fsync)"
done
say "U2 dd: ${VALS[U2|dd]}MB/s; with fsync: ${VALS[U3|dd]}MB/s"

MOSS_UP=0
[[ " ${ACTIVE[*]} " == *" mossgate "* ]] && MOSS_UP=1
((MOSS_UP)) && reset_peak mossgate
for rep in $(seq "$REPEATS"); do
  if ((MOSS_UP)); then
    sync
    read -r v code < <(upload_mossgate upload.bin)
    if [[ $code == 303 ]] && [[ $(stat -c %s "$S/tree/up/upload.bin" 2>/dev/null) == "$BIG_BYTES" ]]; then
      if ((rep == 1)) && ! cmp -s "$BIG" "$S/tree/up/upload.bin"; then
        NOTE["U1|mossgate"]="(stored file differs!)"
      fi
      add U1 mossgate "$v"
    else
      NOTE["U1|mossgate"]="(failed: HTTP ${code:-none})"
    fi
    rm -f "$S/tree/up/upload.bin"
    say "U1 mossgate rep $rep: ${v:-?} MB/s (HTTP ${code:-none})"
  fi
  sync
  read -r v code < <(upload_nginx upload.bin)
  if [[ $code == 201 || $code == 204 ]] && [[ $(stat -c %s "$S/dav/upload.bin" 2>/dev/null) == "$BIG_BYTES" ]]; then
    add U1 nginx "$v"
  else
    NOTE["U1|nginx"]="(failed: HTTP ${code:-none})"
  fi
  rm -f "$S/dav/upload.bin"
  say "U1 nginx PUT rep $rep: ${v:-?} MB/s (HTTP ${code:-none})"
done
((MOSS_UP)) && add U4 mossgate "$(awk -v k="$(mem_kb mossgate VmHWM)" 'BEGIN { printf "%.1f", k / 1024 }')"

# Four uploads looping while wrk times 4 KiB GETs on the same server.
latency_under_uploads() { # name
  local name=$1 i w workers=() dest
  rm -f "$S/stop" "$S"/log/upl-"$name".*
  ((MOSS_UP)) && [[ $name == mossgate ]] && reset_peak mossgate
  sync
  for i in 1 2 3 4; do
    (
      while [[ ! -e $S/stop ]]; do
        if [[ $name == mossgate ]]; then
          taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 300 -H 'Expect:' -F "file=@$BIG;filename=par$i.bin" \
            -w '%{http_code}\n' "$(url mossgate /up/)" &
        else
          taskset -c "$LOAD_CORE" curl -s -o /dev/null --max-time 300 -H 'Expect:' -T "$BIG" \
            -w '%{http_code}\n' "$(url nginx "/dav/par$i.bin")" &
        fi
        echo $! >"$S/upl.$i.pid"
        wait $!
      done >"$S/log/upl-$name.$i"
    ) &
    workers+=($!)
    BG_PIDS+=($!)
  done
  sleep 1
  NO_SETTLE=1 run_wrk "$name" /small.bin 4 "$LAT_DUR" --latency
  # The uploads still running are cut off; only finished ones are counted.
  touch "$S/stop"
  for _ in 1 2; do
    for i in 1 2 3 4; do kill "$(cat "$S/upl.$i.pid" 2>/dev/null)" 2>/dev/null; done
    sleep 0.3
  done
  for w in "${workers[@]}"; do wait "$w" 2>/dev/null; done
  rm -f "$S"/upl.*.pid
  local done_uploads
  done_uploads=$(cat "$S"/log/upl-"$name".* | grep -cE '^(303|201|204)$')
  add U5 "$name" "$W_P99"
  add U6 "$name" "$W_P50"
  add U7 "$name" "$W_RPS"
  NOTE["U5|$name"]="($done_uploads uploads done)"
  if [[ $name == mossgate ]]; then
    add U8 mossgate "$(awk -v k="$(mem_kb mossgate VmHWM)" 'BEGIN { printf "%.1f", k / 1024 }')"
    dest=$S/tree/up
  else
    dest=$S/dav
  fi
  rm -f "$dest"/par*.bin
  say "U5 $name: 4 KiB GET p50 ${W_P50} ms, p99 ${W_P99} ms, $W_RPS req/s with 4 uploads running ($done_uploads finished)"
}
say "uploads: 4 KiB GET latency while 4 uploads of the 1 GiB file run (wrk -t1 -c4 -d${LAT_DUR}s --latency)"
((MOSS_UP)) && latency_under_uploads mossgate
latency_under_uploads nginx

END_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------- table
# kind: hi = higher is better (ratio ours/best), lo = lower is better (ratio best/ours)
ROWS=(
  "R1|hi|1. 4 KiB file, keep-alive, req/s"
  "R2a|hi|2a. 1 GiB download, one client, MB/s"
  "R2b|hi|2b. 1 GiB download, 4 at once, aggregate MB/s"
  "R3|hi|3. random 64 KiB ranges, req/s"
  "R4a|hi|4a. listing of 10,000 entries (-c4), req/s"
  "R4b|hi|4b. listing of 100 entries, req/s"
  "C1|lo|5a. CPU per request, 4 KiB file, µs"
  "C3|lo|5b. CPU per request, 64 KiB range, µs"
  "C4a|lo|5c. CPU per request, 10,000-entry listing, µs"
  "C4b|lo|5d. CPU per request, 100-entry listing, µs"
  "P1|lo|4c. 10,000-entry page, bytes"
  "P2|lo|4d. 10,000-entry page gzip-encoded (level 1), bytes"
  "R4g|hi|4e. listing of 10,000 entries gzip-encoded (-c4), req/s"
  "C4g|lo|5e. CPU per request, 10,000-entry listing gzip-encoded, µs"
  "R6|lo|6. peak memory (VmHWM) over rows 1-5, MB"
  "S1|lo|S1. listing of 100,000 entries, one GET, ms"
  "S2|lo|S2. peak memory (VmHWM) during that GET, MiB"
  "S3|lo|S3. listing of 1,000,000 entries, one GET, ms"
  "S4|lo|S4. peak memory (VmHWM) during that GET, MiB"
  "S5|lo|S5. bytes per entry at 1,000,000 (peak over idle RSS)"
  "R7|lo|7. memory per idle connection (2,000, partial header), KiB"
  "U1|hi|U1. upload 1 GiB, MB/s (mossgate POST multipart; nginx WebDAV PUT)"
  "U4|lo|U2. mossgate peak memory during single uploads, MB"
  "U8|lo|U3. mossgate peak memory during 4 concurrent uploads, MB"
  "U5|lo|U4. 4 KiB GET p99 during 4 uploads, ms"
  "U6|lo|U5. 4 KiB GET p50 during 4 uploads, ms"
  "U7|hi|U6. 4 KiB GET req/s during 4 uploads (-c4)"
)

# Rows where the page is a directory listing (and the peak memory they set):
# h2o's names-only page is left out of their ratio.
LISTING_ROWS=(R4a R4b C4a C4b P1 P2 R4g C4g R6 S1 S2 S3 S4 S5)

fmt() { # value -> shortened number
  awk -v v="$1" 'BEGIN { if (v == "") { print "—"; exit } if (v >= 1000) printf "%.0f", v; else if (v >= 100) printf "%.1f", v; else printf "%.2f", v }'
}

TABLE=$S/table.md
{
  head="| row |"
  for name in "${SERVERS[@]}"; do head+=" $name |"; done
  echo "$head ratio |"
  printf '|---|%s---:|\n' "$(printf -- '---:|%.0s' "${SERVERS[@]}")"
  for spec in "${ROWS[@]}"; do
    IFS='|' read -r key kind label <<<"$spec"
    declare -A med=()
    line="| $label |"
    for name in "${SERVERS[@]}"; do
      # shellcheck disable=SC2086
      med[$name]=$(median ${VALS["$key|$name"]:-})
      cell=$(fmt "${med[$name]}")
      [[ -n ${NOTE["$key|$name"]:-} ]] && cell="$cell ${NOTE["$key|$name"]}"
      [[ ${NOTE["$key|$name"]:-} == n/a* ]] && cell=${NOTE["$key|$name"]}
      line="$line $cell |"
    done
    # The best peer: highest for "hi" rows, lowest for "lo" rows.
    peers=("${PEERS[@]}")
    [[ " ${LISTING_ROWS[*]} " == *" $key "* ]] && peers=("${LISTING_PEERS[@]}")
    peer_vals=""
    for name in "${peers[@]}"; do peer_vals+="${med[$name]:-} "; done
    ratio=$(awk -v kind="$kind" -v o="${med[mossgate]}" -v vals="$peer_vals" 'BEGIN {
      n = split(vals, v, " "); have = 0
      for (i = 1; i <= n; i++) { if (v[i] == "") continue
        if (!have || (kind == "hi" ? v[i] > b : v[i] < b)) b = v[i]; have = 1 }
      if (o == "" || !have) { print "—"; exit }
      if (kind == "hi") { if (b > 0) printf "%.2f", o / b; else print "—" }
      else { if (o > 0) printf "%.2f", b / o; else print "—" } }')
    echo "$line $ratio |"
  done
  # Raw write speed of the scratch file system, for the upload row.
  for key in U2 U3; do
    # shellcheck disable=SC2086
    m=$(median ${VALS["$key|dd"]:-})
    # shellcheck disable=SC2086
    up=$(median ${VALS["U1|mossgate"]:-})
    r=$(awk -v u="$up" -v d="$m" 'BEGIN { if (u != "" && d > 0) printf "%.2f", u / d; else print "—" }')
    if [[ $key == U2 ]]; then label="U7. raw write, dd bs=1M count=1024, MB/s (ratio: mossgate upload / dd)"
    else label="U8. raw write, dd ... conv=fsync, MB/s (ratio: mossgate upload / dd)"; fi
    echo "| $label | $(fmt "$m") (machine) |$(printf ' |%.0s' "${SERVERS[@]:1}") $r |"
  done
} >"$TABLE"

OUT=${BENCH_OUT:-/var/tmp/mossgate-bench-last.md}
{
  echo "Run: $START_DATE, $(basename "$0") $*${MOSSGATE_BIN:+ (MOSSGATE_BIN=$MOSSGATE_BIN)}"
  echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)"
  echo "Load average (1/5/15 min): $START_LOAD at start, $END_LOAD at end; run took $((SECONDS - RUN_START)) s"
  echo "Versions: $("$NGINX" -v 2>&1 | sed 's/.*: //'), $("$LIGHTTPD" -v | head -1 | cut -d' ' -f1), $("$H2O" -v 2>&1 | head -1 | sed 's/ version /\//'), Python $("$PY" -c 'import platform; print(platform.python_version())'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), curl $(curl --version | head -1 | cut -d' ' -f2)"
  echo "Repeats: $REPEATS x ${DUR}s after a ${WARM}s warm-up; medians shown"
  echo
  cat "$TABLE"
  echo
  echo "ratio: mossgate against the best of ${PEERS[*]} (higher is better for mossgate either way);"
  echo "for the listing rows (4a-4e, 5c-5e, S1-S5) and peak memory (6, set by the listings) against the best of"
  echo "${LISTING_PEERS[*]} only: h2o's directory page lists names alone (no stat per entry, no size or date),"
  echo "which is not the same work. lighttpd-nostat is lighttpd with server.stat-cache-engine = \"disable\"."
} >"$OUT"
echo
cat "$OUT"
say "table saved to $OUT"
