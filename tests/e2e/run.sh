#!/usr/bin/env bash
# Runs the program tests against a build folder (default: build/), on a
# private session bus so notifications never reach the user's desktop.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KP_BUILD_DIR=$(cd "${1:-$here/../../build}" && pwd)
cd "$here"
exec dbus-run-session -- /usr/bin/python3 -m unittest discover -s "$here" -p 'test_*.py' -v
