#!/usr/bin/env bash
# Runs the browser tests of the directory page and its upload client against
# the built server: MOSSGATE_BIN=/path/to/mossgate bash tests/browser/run.sh
# Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")"

if [[ -z "${MOSSGATE_BIN:-}" || ! -x "${MOSSGATE_BIN}" ]]; then
  echo "run.sh: MOSSGATE_BIN must name the built server binary (got '${MOSSGATE_BIN:-}')" >&2
  exit 2
fi
MOSSGATE_BIN="$(realpath "${MOSSGATE_BIN}")"
export MOSSGATE_BIN
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

# Debian's chromium is the browser; never a downloaded one.
if [[ ! -x /usr/bin/chromium ]]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y chromium
fi
# Fonts for Chinese text and the row icons, so that screenshots are legible.
if command -v fc-list >/dev/null && [[ -z "$(fc-list :lang=zh family)" ]]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y fonts-wqy-microhei fonts-noto-color-emoji
fi
if [[ ! -f node_modules/playwright-core/package.json ]]; then
  npm ci --no-audit --no-fund
fi

mkdir -p out
# One file at a time: each starts its own browser, and the machine is small.
exec node --test --test-concurrency=1 ./*.test.js
