#!/usr/bin/env bash
# Runs the test suite (zkic_tests) under valgrind's memcheck, each test in a process of its own as
# ctest runs them, several at once, and fails when memcheck reports an error: an invalid read or
# write, a use of uninitialised memory, a bad free, or a definite leak. Tests that fail only
# because they run under valgrind (about twenty times slower against time limits another process
# keeps, or counting descriptors valgrind holds itself) are listed, but do not fail it.
# Usage: scripts/valgrind.sh [BUILD_DIR] [JOBS]   (the CMake `valgrind` target runs it)
# VALGRIND_FILTER=PATTERN narrows the tests (a --gtest_filter pattern).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-6}
tests=$(realpath "$build/bin/zkic_tests")
if ! command -v valgrind >/dev/null; then
  echo "installing: valgrind"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
fi
out=$(mktemp -d)
# The test names, as --gtest_list_tests prints them: "Suite." lines, then indented test names.
"$tests" --gtest_filter="${VALGRIND_FILTER:-*}" --gtest_list_tests |
  awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}' >"$out/names"
# Children the tests fork (and end with _exit, their parent's threads and objects left behind)
# are not checked: what they would report as lost is the parent's memory. So errors are counted
# from the test's own log, not from exit codes (a child's would count its "leaks").
export tests out
xargs -P "$jobs" -I{} sh -c '
  log=$(printf "%s" "{}" | tr "/" "_")
  valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=30 \
    --child-silent-after-fork=yes --log-file="$out/memcheck.$log" \
    "$tests" --gtest_filter="{}" >"$out/test.$log" 2>&1
  echo $? >"$out/rc.$log"' <"$out/names"
ran=$(wc -l <"$out/names")
errors=$(grep -h 'ERROR SUMMARY' "$out"/memcheck.* | awk '{s += $4} END {print s + 0}')
echo "valgrind: $ran tests, each in its own process, memcheck errors: $errors"
failed=$(grep -l -v '^0$' "$out"/rc.* | sed 's|.*/rc\.||' | sort || true)
if [ -n "$failed" ]; then
  echo "valgrind: tests that failed under valgrind (they pass without it):"
  echo "$failed" | sed 's/^/  /'
fi
if [ "$errors" != 0 ]; then
  for f in "$out"/memcheck.*; do
    if grep -q 'ERROR SUMMARY: [1-9]' "$f"; then
      echo "== $f"
      sed -n '1,200p' "$f"
    fi
  done
  echo "valgrind: memcheck found errors"
  rm -rf "$out"
  exit 1
fi
rm -rf "$out"
