#!/usr/bin/env bash
# Runs the program tests on a private session bus, so notifications never reach
# the user's desktop. Arguments: the build folder (default build/) and the
# WebDriver-enabled build folder (default build-e2e/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export KP_BUILD_DIR=$(cd "${1:-$root/build}" && pwd)
export KP_E2E_BUILD_DIR=$(cd "${2:-$root/build-e2e}" 2>/dev/null && pwd || echo "")
cd "$here"
exec dbus-run-session -- /usr/bin/python3 -m unittest discover -s "$here" -p 'test_*.py' -v
