#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 20 s) over a copy of
# its seed corpus (fuzz/corpus/<target>/). A finding prints its report and fails the run.
# Usage: scripts/fuzz.sh [seconds]
#        scripts/fuzz.sh --built BUILD_DIR [seconds]   (targets already built there: the CMake
#                                                       `fuzz` target)
# FUZZ_SECONDS, when set, overrides the seconds given. FUZZ_ONLY=NAME runs only that target.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
prebuilt=0
if [ "${1:-}" = "--built" ]; then
  build=$2
  prebuilt=1
  shift 2
fi
seconds=${FUZZ_SECONDS:-${1:-20}}
if [ "$prebuilt" = 0 ]; then
  if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ not found, fuzz targets not built"
    exit 0
  fi
  CC=clang CXX=clang++ bash scripts/build.sh "$build" -DZKIC_FUZZ=ON -DZKIC_TESTS=OFF -DZKIC_BENCH=OFF
fi
for target in "$build"/bin/fuzz_*; do
  name=$(basename "$target")
  [ -n "${FUZZ_ONLY:-}" ] && [ "$name" != "$FUZZ_ONLY" ] && continue
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  # A finding fails the run; its report (stack and input) is shown in full.
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzz: $name found a failing input"
    rm -rf "$work" "$work.log"
    exit 1
  fi
  # The last status line (coverage, corpus) and the number of runs.
  grep -E '^#[0-9]+' "$work.log" | tail -n 1
  grep -E 'stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log"
done
