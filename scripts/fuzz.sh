#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 20 s) over its seed
# corpus. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, fuzz targets not built"
  exit 0
fi
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DZKIC_FUZZ=ON -DZKIC_TESTS=OFF -DZKIC_BENCH=OFF
for target in build-fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  # A finding fails the run; its report (stack and input) is shown in full.
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzz: $name found a failing input"
    rm -rf "$work" "$work.log"
    exit 1
  fi
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
done
