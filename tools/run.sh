#!/usr/bin/env bash
# Installs what is missing (through sudo when run as yourself), builds the panel in build/ and
# starts it as you, in your session. Under sudo it stops: the window must not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/owner.sh"
refuse_window_under_sudo tools/run.sh
require_own_tree "$root"
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kolvane-panel -j "$(nproc)"
exec "$root/build/kolvane-panel"
