#!/usr/bin/env bash
# Runs the page tests in headless chromium (/usr/bin/chromium; no browser is downloaded).
set -euo pipefail
cd "$(dirname "$0")"

# Reinstall only when the lock file changed since the last install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi

# Two files at a time: each runs its own chromium, and the machine has two cores.
# (playwright-core needs Node 20 or later, which also has this option.)
exec node --test --test-concurrency=2 "$@" ./*.test.js
