#!/usr/bin/env bash
# A quick, interleaved upload comparison: per repeat, dd bs=1M count=1024
# without and with conv=fsync, one 1 GiB upload (curl -F, answered 303) to
# each mossgate given and one WebDAV PUT to nginx, all on the same file
# system. The mossgate binaries take turns at going first, since the run
# right after another's upload was seen to come out a few per cent faster.
# Prints each repeat, the medians, each mossgate's median over dd conv=fsync,
# its CPU time per upload and peak memory, and the load average.
#
#   bench/upload_loop.sh build/release/src/server/mossgate [other-mossgate]
#
# Environment: BENCH_SERVER_CORE (servers and dd, default 0),
# BENCH_LOAD_CORE (curl, default 1), BENCH_TMP (default /var/tmp),
# REPEATS (default 5).
set -euo pipefail

((${#@} >= 1 && ${#@} <= 2)) || { echo "usage: $0 mossgate-binary [other-mossgate-binary]" >&2; exit 2; }
REPEATS=${REPEATS:-5}
SC=${BENCH_SERVER_CORE:-0}
LC=${BENCH_LOAD_CORE:-1}
S=$(mktemp -d "${BENCH_TMP:-/var/tmp}/mossgate-upload-loop.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$S"
}
trap cleanup EXIT

BIG=$S/big.bin
BYTES=$((1 << 30))
head -c "$BYTES" /dev/urandom >"$BIG"
cat "$BIG" >/dev/null  # page-cached, so the reads cost nothing
mkdir -p "$S/dav" "$S/tmp" "$S/log"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() { # port
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  return 1
}

NP=$(free_port)
cat >"$S/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
user root;
pid $S/nginx.pid;
error_log $S/log/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $S/tmp/nginx-body;
  server {
    listen 127.0.0.1:$NP;
    root $S/dav;
    location /dav/ { root $S; dav_methods PUT; create_full_put_path on; client_max_body_size 0; }
  }
}
EOF
taskset -c "$SC" nginx -e "$S/log/nginx-error.log" -c "$S/nginx.conf" &
PIDS+=($!)

declare -a BIN PORT MPID
i=0
for bin in "$@"; do
  BIN[i]=$bin
  PORT[i]=$(free_port)
  mkdir -p "$S/tree$i/up"
  taskset -c "$SC" "$bin" -p "${PORT[i]}" -d "$S/tree$i" >"$S/log/mossgate$i.out" 2>&1 &
  MPID[i]=$!
  PIDS+=($!)
  wait_listening "${PORT[i]}" || { echo "mossgate $bin did not come up" >&2; exit 1; }
  i=$((i + 1))
done
wait_listening "$NP" || true

dd_speed() { # extra dd args -> MB/s
  local out secs
  sync
  out=$(taskset -c "$SC" dd if=/dev/zero of="$S/dd.bin" bs=1M count=$((BYTES >> 20)) "$@" 2>&1 | tail -1)
  rm -f "$S/dd.bin"
  secs=$(sed -n 's/.* copied, \([0-9.e+-]*\) s,.*/\1/p' <<<"$out")
  awk -v b="$BYTES" -v s="$secs" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6 }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
upload() { # index -> MB/s, or "failed"
  local i=$1 before out size
  sync
  before=$(cpu_ticks "${MPID[i]}")
  out=$(taskset -c "$LC" curl -s -o /dev/null --max-time 600 -H 'Expect:' -F "file=@$BIG;filename=upload.bin" \
    -w '%{speed_upload} %{http_code}' "http://127.0.0.1:${PORT[i]}/up/")
  echo $(($(cpu_ticks "${MPID[i]}") - before)) >>"$S/cpu.$i"
  size=$(stat -c %s "$S/tree$i/up/upload.bin" 2>/dev/null || echo 0)
  rm -f "$S/tree$i/up/upload.bin"
  if [[ ${out#* } == 303 && $size == "$BYTES" ]]; then awk -v v="${out% *}" 'BEGIN { printf "%.1f", v / 1e6 }'; else echo failed; fi
}
put() {
  local out
  sync
  out=$(taskset -c "$LC" curl -s -o /dev/null --max-time 600 -H 'Expect:' -T "$BIG" \
    -w '%{speed_upload} %{http_code}' "http://127.0.0.1:$NP/dav/upload.bin")
  rm -f "$S/dav/upload.bin"
  if [[ ${out#* } == 201 || ${out#* } == 204 ]]; then awk -v v="${out% *}" 'BEGIN { printf "%.1f", v / 1e6 }'; else echo failed; fi
}
median() { printf '%s\n' "$@" | grep -v failed | sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else print "n/a" }'; }

echo "file system: $(df --output=source,fstype "$S" | tail -1); cores: servers and dd $SC, curl $LC"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
declare -a DD DDF NG U0 U1
for rep in $(seq "$REPEATS"); do
  a=$(dd_speed)
  b=$(dd_speed conv=fsync)
  order=(0 1)
  ((rep % 2 == 0)) && order=(1 0)
  declare -A got=()
  for i in "${order[@]}"; do
    ((i < ${#BIN[@]})) && got[$i]=$(upload "$i")
  done
  c=$(put)
  DD+=("$a"); DDF+=("$b"); NG+=("$c"); U0+=("${got[0]}")
  line="rep $rep: dd $a, dd conv=fsync $b, nginx PUT $c, mossgate[0] ${got[0]}"
  if ((${#BIN[@]} > 1)); then U1+=("${got[1]}"); line="$line, mossgate[1] ${got[1]}"; fi
  echo "$line MB/s"
done
mdd=$(median "${DD[@]}")
mddf=$(median "${DDF[@]}")
echo "median MB/s: dd $mdd, dd conv=fsync $mddf, nginx PUT $(median "${NG[@]}")"
for i in "${!BIN[@]}"; do
  if ((i == 0)); then m=$(median "${U0[@]}"); else m=$(median "${U1[@]}"); fi
  echo "mossgate[$i] ${BIN[i]}: median $m MB/s = $(awk -v a="$m" -v b="$mddf" 'BEGIN { printf "%.2f", a / b }')x dd conv=fsync," \
    "$(awk -v a="$m" -v b="$mdd" 'BEGIN { printf "%.2f", a / b }')x dd; CPU per upload $(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f ", $1 / hz }' "$S/cpu.$i")s;" \
    "peak $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' "/proc/${MPID[i]}/status")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
