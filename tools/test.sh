#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite:
#   1. backend unit tests (ctest)
#   2. the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   3. the page in headless Chromium and headless Firefox ESR
#   4. the real program under Xvfb, including its sanitizer build's teardown
#   5. the fuzzing harnesses: their corpora replayed, then a few seconds each
# Exits non-zero if any suite fails; the last line counts the suites.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
source "$root/tools/owner.sh"
refuse_build_under_sudo tools/test.sh "$root"
require_own_tree "$root"
"$root/tools/install-deps.sh" --test || exit 1

passed=0
failed=0
run_suite() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "=== $name FAILED" >&2
  fi
}

unit_tests() {
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKP_TESTS=ON >/dev/null &&
    cmake --build "$root/build" -j "$jobs" &&
    ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
}

sanitized_tests() {
  # halt_on_error turns any report into a failing test.
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
  cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKP_SANITIZE=ON -DKP_TESTS=ON \
    -DKP_BACKEND_ONLY=ON >/dev/null &&
    cmake --build "$root/build-asan" -j "$jobs" &&
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"
}

run_suite "mock server tests" /usr/bin/python3 "$root/tools/test_mock_server.py"
e2e_build() {
  # WebDriver may drive only this test build; the shipped program refuses it.
  cmake -S "$root" -B "$root/build-e2e" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKP_WEBDRIVER=ON \
    -DKP_TESTS=OFF >/dev/null &&
    cmake --build "$root/build-e2e" --target kolvane-panel -j "$jobs"
}

sanitized_program_build() {
  # Only the program, so the sanitizer build of GTK/WebKit glue stays quick.
  cmake -S "$root" -B "$root/build-asan-program" -DCMAKE_BUILD_TYPE=Debug -DKP_SANITIZE=ON \
    -DKP_TESTS=OFF >/dev/null &&
    cmake --build "$root/build-asan-program" --target kolvane-panel -j "$jobs"
}

program_tests() {
  # test_teardown.py runs the sanitizer build: closing its window must end in
  # status 0 with no sanitizer report.
  e2e_build && sanitized_program_build &&
    KP_SANITIZED_BUILD_DIR="$root/build-asan-program" \
      "$root/tests/e2e/run.sh" "$root/build" "$root/build-e2e"
}

run_suite "backend unit tests" unit_tests
run_suite "backend unit tests with sanitizers" sanitized_tests
run_suite "page tests" "$root/tests/page/run.sh"
run_suite "program tests" program_tests
run_suite "fuzzing harnesses" nice -n 5 "$root/tools/fuzz.sh" --replay 5

echo "suites: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
