#!/usr/bin/env bash
# What making uploads durable costs: a 1 GiB upload (curl -F, answered 303)
# against each program given, beside dd's raw write speed with and without
# conv=fsync on the same file system, and how long the final syncs take
# (one more upload per program, traced for fdatasync and fsync only).
#
#   bench/upload_sync.sh build/release/src/server/mossgate [other-mossgate ...]
#
# Environment: BENCH_TMP (parent of the scratch directory, default /var/tmp),
# REPEATS (default 3). The load average is printed before and after: on a
# shared machine the figures move with it.
set -euo pipefail

((${#@} > 0)) || { echo "usage: $0 mossgate-binary..." >&2; exit 2; }
REPEATS=${REPEATS:-3}
S=$(mktemp -d "${BENCH_TMP:-/var/tmp}/mossgate-upload-sync.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$S"
}
trap cleanup EXIT

BIG="$S/big.bin"
BIG_BYTES=$((1 << 30))
head -c "$BIG_BYTES" /dev/urandom >"$BIG"
cat "$BIG" >/dev/null  # page-cached, so the reads cost nothing

echo "file system: $(df --output=source,fstype "$S" | tail -1)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

dd_speed() { # extra dd args -> MB/s
  local out secs
  sync
  out=$(dd if=/dev/zero of="$S/dd.bin" bs=1M count=$((BIG_BYTES >> 20)) "$@" 2>&1 | tail -1)
  rm -f "$S/dd.bin"
  secs=$(sed -n 's/.* copied, \([0-9.e+-]*\) s,.*/\1/p' <<<"$out")
  awk -v b="$BIG_BYTES" -v s="$secs" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6 }'
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_listening() { # port
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  return 1
}

upload() { # port -> "MB/s http_code seconds"
  curl -s -o /dev/null --max-time 600 -H 'Expect:' -F "file=@$BIG;filename=upload.bin" \
    -w '%{speed_upload} %{http_code} %{time_total}' "http://127.0.0.1:$1/up/" |
    awk '{ printf "%.1f %s %.2f\n", $1 / 1e6, $2, $3 }'
}

for rep in $(seq "$REPEATS"); do
  echo "dd bs=1M count=1024: $(dd_speed) MB/s; conv=fsync: $(dd_speed conv=fsync) MB/s"
done

for bin in "$@"; do
  mkdir -p "$S/tree/up"
  port=$(free_port)
  "$bin" -p "$port" -d "$S/tree" >/dev/null 2>&1 &
  PIDS+=($!)
  pid=$!
  wait_listening "$port"
  for rep in $(seq "$REPEATS"); do
    sync
    read -r speed code secs < <(upload "$port")
    size=$(stat -c %s "$S/tree/up/upload.bin" 2>/dev/null || echo 0)
    note=""
    [[ $size == "$BIG_BYTES" ]] || note=" (stored size $size!)"
    if ((rep == 1)) && ! cmp -s "$BIG" "$S/tree/up/upload.bin"; then note="$note (stored file differs!)"; fi
    echo "$bin upload rep $rep: $speed MB/s, HTTP $code, ${secs} s$note"
    rm -f "$S/tree/up/upload.bin"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true

  # Once more under strace, which stops the program only for the syncs.
  port=$(free_port)
  strace -f -qq -T --seccomp-bpf -e trace=fdatasync,fsync -o "$S/sync.trace" "$bin" -p "$port" -d "$S/tree" \
    >/dev/null 2>&1 &
  PIDS+=($!)
  tracer=$!
  wait_listening "$port"
  sync
  read -r speed code secs < <(upload "$port")
  echo "$bin traced upload: $speed MB/s, HTTP $code, ${secs} s; syncs:"
  sed -n 's/^[0-9]* *\(f[a-z]*sync\)(.*<\([0-9.]*\)>$/  \1 \2 s/p' "$S/sync.trace"
  rm -f "$S/tree/up/upload.bin"
  kill -TERM "$(cat "/proc/$tracer/task/$tracer/children")" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
done

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
