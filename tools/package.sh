#!/usr/bin/env bash
# Builds the Debian package from a Release build in build-package/ and prints
# the path of the .deb on stdout (build output goes to stderr). Needs dpkg-dev:
# dpkg-shlibdeps computes the Depends line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-package

"$root/tools/install-deps.sh" >&2
# Debian's hardening flags (stack protector, fortified functions, read-only
# relocations bound at start), as a package built by Debian's tools gets them.
flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
# WebDriver stays off: that option is for test builds only.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKP_WEBDRIVER=OFF -DKP_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >&2
cmake --build "$build" -j "$(nproc)" >&2
log=$(cd "$build" && cpack -G DEB) || {
  echo "$log" >&2
  exit 1
}
echo "$log" >&2
# cpack reports "CPack: - package: PATH generated."
sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$log"
