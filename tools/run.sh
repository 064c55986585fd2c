#!/usr/bin/env bash
# Installs what is missing, builds the panel and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kolvane-panel -j "$(nproc)"
exec "$root/build/kolvane-panel"
