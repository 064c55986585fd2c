#!/usr/bin/env bash
# Installs the Debian packages the panel needs. Idempotent; asks apt only for what is
# missing, so a second run costs a second. Run as yourself, it asks sudo for the install alone.
#   tools/install-deps.sh          build and run
#   tools/install-deps.sh --test   also everything the test suites use
#   tools/install-deps.sh --bench  the test packages and what the benchmarks add (nginx,
#                                  matplotlib)
set -euo pipefail

packages=(
  build-essential cmake pkg-config ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev
  nlohmann-json3-dev libbrotli-dev fonts-dejavu-core dpkg-dev
)
# WebKit's sandbox for the page's process.
packages+=(bubblewrap xdg-dbus-proxy)
if [[ ${1:-} == --test || ${1:-} == --bench ]]; then
  packages+=(
    libgtest-dev python3 xvfb xauth x11-utils xdotool imagemagick dbus dbus-x11
    python3-gi gir1.2-glib-2.0 python3-xlib chromium desktop-file-utils
    webkit2gtk-driver
  )
  # The page suite's second engine: Debian's Firefox ESR, the default browser.
  packages+=(firefox-esr)
  # The window natively on Wayland: a headless compositor.
  packages+=(weston)
  # The window as a screen reader reads it: the accessibility bus and its client.
  packages+=(at-spi2-core python3-pyatspi gir1.2-atspi-2.0 libglib2.0-bin)
  # The week's soak moves the program's wall clock (an offset read from a file).
  packages+=(libfaketime)
  # The window as a screen reader speaks it: Orca, its speech recorded through
  # speech-dispatcher's generic module, a window manager to activate windows,
  # and a notification server whose notifications Orca reads.
  packages+=(orca speech-dispatcher speech-dispatcher-audio-plugins openbox notification-daemon)
  # The window in a real GNOME session: GNOME Shell as window manager and notification
  # server. gjs is no dependency of the shell's package, but its notification service needs it.
  packages+=(gnome-shell gjs)
  # The desktop's proxy settings as GNOME keeps them: its schema and GIO's resolver for it.
  packages+=(gsettings-desktop-schemas glib-networking)
  # Certificates for the unit tests' TLS peers, made at test time.
  packages+=(openssl)
  # The package's checks: lintian, the AppStream validator, the manual page.
  packages+=(lintian appstream man-db groff-base)
  # The event-to-pixels bench and its program test: the damage observer's X extension.
  packages+=(libxdamage-dev)
  # The fuzzing harnesses: clang with its libFuzzer runtime. Both are the release's default
  # version (14 on Debian 12, 19 on Debian 13), so the names carry none.
  packages+=(clang libclang-rt-dev)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [[ ${1:-} == --bench ]]; then
  # bench/buffering_proxy.py: a reverse proxy in front of the mock server.
  packages+=(nginx-light)
  # bench/soak_week.py: its plot of memory and descriptors.
  packages+=(python3-matplotlib)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

export DEBIAN_FRONTEND=noninteractive
# Another package manager (an update in the background, a software centre) may hold apt's lock.
apt=(apt-get -o DPkg::Lock::Timeout=600)
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  echo "These packages are missing: ${missing[*]}"
  if ! command -v sudo >/dev/null; then
    echo "Installing them needs root, and sudo is not installed. Install them as root:" >&2
    echo "  su -c 'apt-get install ${missing[*]}'" >&2
    echo "then run this again." >&2
    exit 1
  fi
  echo "Installing them needs root: asking sudo (it may ask for your password). Nothing else runs as root."
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  echo "Installing: ${missing[*]}"
fi
if ! "${as_root[@]}" "${apt[@]}" update -q ||
  ! "${as_root[@]}" "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"; then
  echo "Installing the packages failed (see above). Install them yourself and run this again:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
