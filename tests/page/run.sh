#!/usr/bin/env bash
# Runs the page tests: the page's logic under Node's own test runner (logic/),
# then the page in each browser engine, headless: Debian's chromium
# (/usr/bin/chromium) and Debian's Firefox ESR (/usr/bin/firefox-esr); no
# browser is downloaded. KP_BROWSER=chromium or KP_BROWSER=firefox runs the
# browser tests in that engine only.
# All read the page the build assembled, so the page is built first
# (KP_BUILD_DIR picks the build folder; default build/ in the repository).
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd ../.. && pwd)
build=${KP_BUILD_DIR:-$root/build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target page -j 2 >/dev/null

# Reinstall only when the lock file changed since the last install.
# playwright-core is pinned to 1.64.1 in package.json: later versions fail every
# test in Debian's Firefox ESR 153 (see launchFirefox in helpers.js).
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "The page tests need Node 20 or later (playwright-core refuses to start under Node $node_major)." >&2
  exit 1
fi

declare -A binary=([chromium]=/usr/bin/chromium [firefox]=/usr/bin/firefox-esr)
engines=${KP_BROWSER:-chromium firefox}
for engine in $engines; do
  if [ -z "${binary[$engine]:-}" ]; then
    echo "KP_BROWSER=$engine: expected chromium or firefox" >&2
    exit 2
  fi
  if [ ! -x "${binary[$engine]}" ]; then
    echo "${binary[$engine]} is missing: run tools/install-deps.sh --test as root" >&2
    exit 1
  fi
done

# Two files at a time: each browser file runs its own browser, and the machine
# has two cores.
export KP_BUILD_DIR=$build
status=0
node --test --test-concurrency=2 "$@" ./logic/*.test.js || status=1
for engine in $engines; do
  echo "=== page tests in $engine"
  KP_BROWSER=$engine node --test --test-concurrency=2 "$@" ./*.test.js || status=1
done
exit $status
