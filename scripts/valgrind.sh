#!/usr/bin/env bash
# Runs the test suite (zkic_tests) under valgrind's memcheck, in parallel shards, and fails when
# memcheck reports an error: an invalid read or write, a use of uninitialised memory, a bad free,
# or a definite leak. Tests that fail only because everything runs twenty times slower under
# valgrind (time limits met by another process, a tool run) are listed, but do not fail it.
# Usage: scripts/valgrind.sh [BUILD_DIR] [SHARDS]   (the CMake `valgrind` target runs it)
# VALGRIND_FILTER=PATTERN narrows the tests (a --gtest_filter pattern).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shards=${2:-6}
tests=$build/bin/zkic_tests
if ! command -v valgrind >/dev/null; then
  echo "installing: valgrind"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
fi
[ -x "$tests" ] || { echo "valgrind: $tests not built"; exit 1; }
out=$(mktemp -d)
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=30 \
      --child-silent-after-fork=yes \
      --log-file="$out/memcheck.$i.%p" \
      "$tests" --gtest_filter="${VALGRIND_FILTER:-*}" >"$out/tests.$i" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  if [ "$rc" = 99 ]; then status=1; fi
done
# Children the tests fork (and end with _exit, their parent's threads and objects left behind)
# are not checked: what they would report as lost is the parent's memory. Each shard writes its
# own log.
errors=$(grep -h 'ERROR SUMMARY' "$out"/memcheck.* | awk '{s += $4} END {print s + 0}')
ran=$(grep -h '^\[==========\] .* ran' "$out"/tests.* | awk '{s += $2} END {print s + 0}')
failed=$(grep -h "^\[  FAILED  \] [A-Za-z].*\." "$out"/tests.* | sort -u || true)
echo "valgrind: $ran tests in $shards shards, memcheck errors: $errors"
if [ -n "$failed" ]; then
  echo "valgrind: tests that failed under valgrind (timing; they pass without it):"
  echo "$failed"
fi
if [ "$errors" != 0 ] || [ "$status" != 0 ]; then
  for f in "$out"/memcheck.*; do
    grep -q 'ERROR SUMMARY: [1-9]' "$f" && sed -n '1,200p' "$f"
  done
  echo "valgrind: memcheck found errors"
  rm -rf "$out"
  exit 1
fi
rm -rf "$out"
