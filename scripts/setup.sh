#!/usr/bin/env bash
# Installs what mossgate needs on Debian, and only what is missing.
#   scripts/setup.sh build   compiler, CMake, Ninja, ccache, Boost, utf8proc, liburing, zlib, GoogleTest
#   scripts/setup.sh test    the above, clang and lld for the sanitizer and fuzz build, node + chromium
#                            and playwright-core for the browser tests, wget,
#                            rclone and curl for the real-client test
#   scripts/setup.sh bench   the above and nginx, lighttpd, wrk, curl
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-test}"

packages=(build-essential cmake ninja-build ccache libboost1.81-dev libutf8proc-dev liburing-dev zlib1g-dev libgtest-dev libgmock-dev)
case "${mode}" in
  build) ;;
  test) packages+=(clang libclang-rt-14-dev lld chromium wget rclone curl) ;;
  bench) packages+=(clang libclang-rt-14-dev lld chromium wget rclone curl nginx lighttpd wrk) ;;
  *) echo "setup.sh: unknown mode '${mode}' (build, test or bench)" >&2; exit 2 ;;
esac

installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]; }

missing=()
for p in "${packages[@]}"; do
  installed "${p}" || missing+=("${p}")
done
if [[ "${mode}" != build ]]; then
  # Node may come from elsewhere than Debian (its own npm inside): ask for the commands.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

sudo=()
if [[ "$(id -u)" != 0 ]]; then sudo=(sudo); fi

if ((${#missing[@]})); then
  echo "setup.sh: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# playwright-core drives Debian's chromium; it never downloads a browser.
browser="${root}/tests/browser"
if [[ "${mode}" != build && -f "${browser}/package.json" && ! -f "${browser}/node_modules/playwright-core/package.json" ]]; then
  echo "setup.sh: installing playwright-core into tests/browser"
  if [[ -f "${browser}/package-lock.json" ]]; then
    (cd "${browser}" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  else
    (cd "${browser}" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund playwright-core)
  fi
fi
