#!/usr/bin/env bash
# Runs the page tests: the page's logic under Node's own test runner (logic/),
# and the page in headless chromium (/usr/bin/chromium; no browser is downloaded).
# Both read the page the build assembled, so the page is built first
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
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi

# Two files at a time: each chromium file runs its own browser, and the machine
# has two cores. (playwright-core needs Node 20 or later, which also has this option.)
# Test files given as arguments (relative to tests/page/) run alone.
export KP_BUILD_DIR=$build
if [ $# -gt 0 ]; then
  exec node --test --test-concurrency=2 "$@"
fi
exec node --test --test-concurrency=2 ./logic/*.test.js ./*.test.js
