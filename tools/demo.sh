#!/usr/bin/env bash
# Shows the panel at work without a Kolvane server: starts the mock server in
# demo mode on loopback, gives the panel a throw-away configuration pointing at
# it, and cleans both up when the panel exits. Your own config.json is never
# read or written.
#
#   tools/demo.sh [--alert] [--seconds N] [--screenshot FILE]
#
#   --alert            start in alert mode instead of the feed
#   --seconds N        without a display: run this long under a private Xvfb
#                      once the panel is connected (default 20), then take a
#                      screenshot and stop
#   --screenshot FILE  without a display: where the screenshot goes
#                      (default ./kolvane-demo.png)
#
# KP_BUILD_DIR picks the build folder (default: build/ in the repository).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/owner.sh"
build=${KP_BUILD_DIR:-$root/build}
mode=feed
seconds=20
screenshot=$PWD/kolvane-demo.png

work=""
mock_pid=""
xvfb_pid=""
panel_pid=""
timer_pid=""
server_url=""

usage() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
}

fail() {
  echo "demo: $*" >&2
  exit 1
}

parse_args() {
  while (($#)); do
    case $1 in
      --alert) mode=alert ;;
      --seconds)
        [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || fail "--seconds needs a whole number of seconds"
        seconds=$2
        shift
        ;;
      --screenshot)
        [[ -n ${2:-} ]] || fail "--screenshot needs a file name"
        screenshot=$(realpath -m -- "$2")
        shift
        ;;
      -h | --help) usage ;;
      *) fail "unknown option: $1 (try --help)" ;;
    esac
    shift
  done
}

stop_process() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The panel runs in a process group of its own (see start_panel), so this also
# ends the session bus that may wrap it.
stop_panel() {
  [[ -n $panel_pid ]] || return 0
  kill -TERM -- "-$panel_pid" 2>/dev/null || true
  wait "$panel_pid" 2>/dev/null || true
  panel_pid=""
}

cleanup() {
  stop_process "$timer_pid"
  stop_panel
  stop_process "$mock_pid"
  stop_process "$xvfb_pid"
  [[ -n $work ]] && rm -rf -- "$work"
}

build_panel() {
  require_own_tree "$root"
  "$root/tools/install-deps.sh"
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  if [[ -x $build/kolvane-panel ]]; then
    cmake --build "$build" --target kolvane-panel -j "$(nproc)" >/dev/null
  else
    echo "Building the panel in $build (the first build takes a few minutes)..."
    cmake --build "$build" --target kolvane-panel -j "$(nproc)"
  fi
}

# Reads the first line a child writes to the FIFO $1, waiting at most $2
# seconds; an early exit of the writer ends the wait with an empty line.
first_line() {
  local fifo=$1 timeout=$2 line=""
  read -r -t "$timeout" line <"$fifo" || true
  printf '%s' "$line"
}

start_mock_server() {
  local fifo=$work/mock.out line
  mkfifo "$fifo"
  # The page is served as well, so the same demo also runs in a browser.
  /usr/bin/python3 "$root/tools/mock_server.py" --demo --port 0 \
    --page "$build/generated/index.html" >"$fifo" &
  mock_pid=$!
  line=$(first_line "$fifo" 10)
  [[ $line =~ ^listening\ on\ (http://127\.0\.0\.1:[0-9]+)$ ]] ||
    fail "the mock server did not start (it said: '$line')"
  server_url=${BASH_REMATCH[1]}
}

write_config() {
  local dir=$XDG_CONFIG_HOME/com.kolvane.panel
  mkdir -p "$dir"
  # Same layout as the panel's own writer, without a final newline.
  (
    umask 077
    printf '{\n  "kolvane_url": "%s",\n  "api_token": "demo-token",\n  "panel_id": "demo-panel",\n  "panel_name": "Demo Panel",\n  "default_mode": "%s"\n}' \
      "$server_url" "$mode" >"$dir/config.json"
  )
  chmod 600 "$dir/config.json"
}

use_private_folders() {
  export XDG_CONFIG_HOME=$work/config
  export XDG_DATA_HOME=$work/data
  export XDG_CACHE_HOME=$work/cache
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
}

have_display() {
  [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]
}

start_xvfb() {
  local fifo=$work/xvfb.out number
  command -v Xvfb >/dev/null || fail "no display and no Xvfb (install the xvfb package)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  number=$(first_line "$fifo" 10)
  [[ $number =~ ^[0-9]+$ ]] || fail "Xvfb did not start"
  export DISPLAY=:$number
  unset WAYLAND_DISPLAY
}

take_screenshot() {
  mkdir -p -- "$(dirname -- "$screenshot")"
  if command -v import >/dev/null; then
    import -window root "$screenshot"
  elif command -v xwd >/dev/null && command -v convert >/dev/null; then
    xwd -root -silent | convert xwd:- "png:$screenshot"
  else
    fail "no screenshot tool: install imagemagick"
  fi
}

# setsid gives the panel (and whatever wraps it) a process group of its own,
# whose id is the panel's pid: a non-interactive shell never makes its
# children group leaders, so setsid needs no fork.
start_panel() {
  setsid "$@" "$build/kolvane-panel" &
  panel_pid=$!
}

run_on_display() {
  echo "Demo server: $server_url (also open it in a browser). Stop the demo by closing the window or with Ctrl+C."
  start_panel
  local status=0
  wait "$panel_pid" || status=$?
  panel_pid=""
  return "$status"
}

run_headless() {
  start_xvfb
  # A private session bus keeps notifications from starting a bus that outlives the demo.
  local launcher=()
  [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]] && command -v dbus-run-session >/dev/null &&
    launcher=(dbus-run-session --)
  export NO_AT_BRIDGE=1
  echo "Demo server: $server_url. No display: running the panel on a private Xvfb ($DISPLAY) for $seconds s; stop it early with Ctrl+C."
  start_panel "${launcher[@]}"
  # The seconds count from the panel's first stream, so that a slow start
  # still ends in a picture of a connected panel. Both waits run in the
  # background, so that a signal to this script ends them at once.
  /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=70).read()' \
    "$server_url/_mock/wait?path=/api/panels/demo-panel/events&count=1&timeout_ms=60000" >/dev/null 2>&1 &
  timer_pid=$!
  wait "$timer_pid" || true
  sleep "$seconds" &
  timer_pid=$!
  wait "$timer_pid"
  timer_pid=""
  kill -0 "$panel_pid" 2>/dev/null || fail "the panel ended before the screenshot"
  take_screenshot
  echo "Screenshot saved to $screenshot"
}

main() {
  parse_args "$@"
  refuse_window_under_sudo tools/demo.sh
  build_panel
  work=$(mktemp -d "${TMPDIR:-/tmp}/kolvane-demo.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  use_private_folders
  start_mock_server
  write_config
  if have_display; then
    run_on_display
  else
    run_headless
  fi
}

main "$@"
