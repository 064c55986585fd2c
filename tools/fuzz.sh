#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each of them.
#   tools/fuzz.sh [SECONDS]            fuzz each harness for SECONDS (default 60),
#                                      from fuzz/corpus/<harness>, keeping what it
#                                      finds in build-fuzz/corpus/<harness>
#   tools/fuzz.sh --replay [SECONDS]   replay the kept corpora, then fuzz each
#                                      harness SECONDS (default 5) without
#                                      writing to the corpora (the test suite)
# A crash or broken invariant leaves its input in build-fuzz/findings/ and makes
# the script fail; keep it as a regression case in fuzz/corpus/<harness>/. To
# keep new coverage: build-fuzz/fuzz/<harness> -merge=1 fuzz/corpus/<harness> build-fuzz/corpus/<harness>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KP_FUZZ_BUILD:-$root/build-fuzz}
replay=0
if [[ ${1:-} == --replay ]]; then
  replay=1
  shift
fi
seconds=${1:-$([[ $replay -eq 1 ]] && echo 5 || echo 60)}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKP_FUZZ=ON >/dev/null &&
  cmake --build "$build" --target fuzzers -j 2 >/dev/null || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
findings=$build/findings
mkdir -p "$findings"
failed=0
for harness in $(ls "$root/fuzz/corpus"); do
  corpus=$root/fuzz/corpus/$harness
  log=$build/$harness.log
  if [[ $replay -eq 1 ]]; then
    # Replaying the files reads them only; the short run starts from a scratch copy.
    scratch=$(mktemp -d)
    "$build/fuzz/$harness" "$corpus"/* >"$log" 2>&1 &&
      "$build/fuzz/$harness" -max_total_time="$seconds" -artifact_prefix="$findings/$harness-" \
        "$scratch" "$corpus" >>"$log" 2>&1
    status=$?
    rm -rf "$scratch"
  else
    mkdir -p "$build/corpus/$harness"
    "$build/fuzz/$harness" -max_total_time="$seconds" -artifact_prefix="$findings/$harness-" \
      "$build/corpus/$harness" "$corpus" >"$log" 2>&1
    status=$?
  fi
  runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1)
  if [[ $status -eq 0 ]]; then
    echo "$harness: ok (${runs:-replayed})"
  else
    echo "$harness: FAILED, see $log and $findings" >&2
    tail -30 "$log" >&2
    failed=1
  fi
done
exit $failed
