#!/usr/bin/env bash
# Runs the whole test binary (and so every tool it starts) with the frame trace on, and then
# looks for the fixtures' codes in what was traced: no frame may show one.
# usage: trace_suite.sh TEST_BINARY
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The Trace* tests point the trace elsewhere and switch it off: they run in the normal suite.
suite=0
ZKIC_TRACE="$dir/suite.trace" "$bin" --gtest_filter='-Trace*' >"$dir/log" 2>&1 || suite=$?

# The codes and keys the fixtures present, write or read back. Left out: codes of two bytes or of
# one repeated byte (the factory codes FF FF FF ...), and the codes that tests also write as
# ordinary data (11 22 33, 12 34 56 78, 01 02 03 04, 0A 0B 0C): those frames show data, not codes.
cat >"$dir/codes" <<'CODES'
12 34 56
A1 B2 C3
5C 3A 91
71 72 73
C1 C2 C3
09 08 07 06
01 02 03 04 05 06
01 23 45 67 89 AB CD EF
CODES
# The PINs the microprocessor-card tests present (the emulated card's "1234", wrong ones
# beside it): no T=1 block of a request may hold one.
cat >"$dir/pins" <<'PINS'
31 32 33 34
31 32 33 35
31 32 33 36
PINS
scan=0
python3 "$here/trace_scan.py" "$dir/suite.trace" "$dir/codes" "$dir/pins" || scan=$?
if [ "$suite" -ne 0 ]; then
  tail -n 40 "$dir/log"
  echo "the test suite failed with the trace on"
  exit 1
fi
exit "$scan"
