#!/usr/bin/env bash
# Runs the program tests on a private session bus, so notifications never reach
# the user's desktop. Arguments: the build folder (default build/), the
# WebDriver-enabled build folder (default build-e2e/) and which modules
# (default 'test_*.py'; e.g. test_shell.py for one).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export KP_BUILD_DIR=$(cd "${1:-$root/build}" && pwd)
export KP_E2E_BUILD_DIR=$(cd "${2:-$root/build-e2e}" 2>/dev/null && pwd || echo "")
# The accessibility bus that the session bus starts for the window puts its
# socket in the runtime folder, by default one for all of the user's sessions:
# a folder of our own keeps parallel runs off each other's bus.
runtime=$(mktemp -d -t kolvane-e2e-runtime-XXXXXX)
trap 'rm -rf "$runtime"' EXIT
cd "$here"
XDG_RUNTIME_DIR=$runtime dbus-run-session -- /usr/bin/python3 -m unittest discover -s "$here" \
  -p "${3:-test_*.py}" -v
