#!/usr/bin/env bash
# Real HTTP clients against the built program: a small tree (nested
# directories, links, names with blanks and Chinese) is mirrored with
# `wget --mirror` and `rclone copy --http-url`, and every file must arrive
# byte for byte; `curl -L -F` posts a file to a path that needs cleaning and
# follows the redirect, and the file must be stored.
#   tests/clients/mirror_test.sh /path/to/mossgate
# Exit status 77 (skipped, with a message) only when a client is not installed.
set -euo pipefail

bin="${1:?usage: mirror_test.sh /path/to/mossgate}"
for tool in wget rclone curl sha256sum; do
  if ! command -v "${tool}" >/dev/null; then
    echo "mirror_test.sh: ${tool} is not installed (scripts/setup.sh test installs it); skipped"
    exit 77
  fi
done

work="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "${server}" ]]; then kill "${server}" 2>/dev/null || true; wait "${server}" 2>/dev/null || true; fi
  rm -rf "${work}"
}
trap cleanup EXIT

tree="${work}/tree"
mkdir -p "${tree}/nested/deeper" "${tree}/子目录/内层" "${tree}/with blanks" "${tree}/plain"
printf 'top\n' >"${tree}/top.txt"
printf '' >"${tree}/empty.txt"
head -c 300000 /dev/urandom >"${tree}/nested/deeper/random.bin"
printf 'deep\n' >"${tree}/nested/deeper/deep.txt"
printf '中文内容\n' >"${tree}/子目录/文件 一.md"
printf 'inner\n' >"${tree}/子目录/内层/里面.txt"
printf 'blank\n' >"${tree}/with blanks/a b  c.txt"
printf 'hash and percent\n' >"${tree}/with blanks/50% #1.txt"
ln -s top.txt "${tree}/link to top.txt"
ln -s nested/deeper "${tree}/link-dir"

# The program on a port that is free: a taken one makes it exit at once.
log="${work}/server.log"
port=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((20000 + RANDOM % 40000))
  "${bin}" -p "${candidate}" -d "${tree}" >"${log}" 2>&1 &
  server=$!
  for _ in $(seq 50); do
    if ! kill -0 "${server}" 2>/dev/null; then break; fi
    if curl -s -o /dev/null "http://127.0.0.1:${candidate}/"; then port="${candidate}"; break; fi
    sleep 0.1
  done
  [[ -n "${port}" ]] && break
  wait "${server}" 2>/dev/null || true
  server=""
done
if [[ -z "${port}" ]]; then
  echo "mirror_test.sh: the program did not start:" >&2
  cat "${log}" >&2
  exit 1
fi
url="http://127.0.0.1:${port}/"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every file of the tree as the server shows it (links followed), with its
# checksum, relative to the tree.
expected="${work}/expected.txt"
(cd "${tree}" && find -L . -type f -print0 | sort -z | xargs -0 sha256sum) >"${expected}"

# Compares a copy with the tree: every file there, byte for byte; nothing but
# the clients' own directory pages besides.
compare() {
  local name="$1" copy="$2" extras
  if ! (cd "${copy}" && sha256sum --quiet -c "${expected}") >"${work}/${name}.check" 2>&1; then
    fail "${name}: files missing or different:"
    cat "${work}/${name}.check" >&2
  fi
  extras="$(cd "${copy}" && find . -type f ! -name 'index.html*' -print | sort |
            while IFS= read -r f; do grep -qF "  ${f}" "${expected}" || printf '%s\n' "${f}"; done)"
  if [[ -n "${extras}" ]]; then
    fail "${name}: files that are not in the tree:"
    printf '%s\n' "${extras}" >&2
  fi
}

# wget: the directory pages are followed to every file below the root.
wgetCopy="${work}/wget"
mkdir -p "${wgetCopy}"
if ! (cd "${wgetCopy}" && wget --mirror --no-parent --no-host-directories --restrict-file-names=nocontrol \
        --no-verbose --reject-regex '/upload-progress' "${url}") >"${work}/wget.log" 2>&1; then
  fail "wget --mirror exited with an error:"
  tail -20 "${work}/wget.log" >&2
fi
compare "wget --mirror" "${wgetCopy}"

# rclone: its HTTP remote lists the pages and asks each file's size by HEAD.
rcloneCopy="${work}/rclone"
if ! rclone copy --http-url "${url}" :http: "${rcloneCopy}" --config /dev/null --retries 1 \
       >"${work}/rclone.log" 2>&1; then
  fail "rclone copy exited with an error:"
  tail -20 "${work}/rclone.log" >&2
fi
compare "rclone copy" "${rcloneCopy}"

# curl -L re-sends a POST after the cleaning redirect (308): the file arrives.
printf 'posted through a redirect\n' >"${work}/posted.txt"
code="$(curl -sS -L -o /dev/null -w '%{http_code}' -F "file=@${work}/posted.txt" "${url}plain//./?progressId=curl")"
if [[ "${code}" != 200 ]] || ! cmp -s "${work}/posted.txt" "${tree}/plain/posted.txt"; then
  fail "curl -L -F to an unclean path: final status ${code}, file $(ls "${tree}/plain")"
fi

# curl -I: HEAD answered with the file's length.
length="$(curl -sS -I "${url}nested/deeper/random.bin" | tr -d '\r' | sed -n 's/^Content-Length: //Ip')"
[[ "${length}" == 300000 ]] || fail "curl -I: Content-Length '${length}', want 300000"

if ((failures)); then
  echo "mirror_test.sh: ${failures} failure(s); server log:" >&2
  cat "${log}" >&2
  exit 1
fi
echo "mirror_test.sh: wget --mirror and rclone copy fetched $(wc -l <"${expected}") files byte for byte; curl -L -F stored its upload after the redirect"
