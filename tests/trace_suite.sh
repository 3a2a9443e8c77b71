#!/usr/bin/env bash
# Runs one shard of the test binary (and so every tool it starts) with the frame trace on, and
# then looks for the fixtures' codes (tests/fixture_codes.h) in what was traced: no frame may show
# one. ctest runs the shards side by side; together they run the whole suite.
# usage: trace_suite.sh TEST_BINARY [SHARD SHARDS]   (default: shard 0 of 1, the whole suite)
set -euo pipefail
bin=$1
shard=${2:-0}
shards=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The Trace* tests point the trace elsewhere and switch it off: they run in the normal suite.
suite=0
GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard ZKIC_TRACE="$dir/suite.trace" \
  "$bin" --gtest_filter='-Trace*' >"$dir/log" 2>&1 || suite=$?

scan=0
python3 "$here/trace_scan.py" "$dir/suite.trace" "$here/fixture_codes.h" "$shards" || scan=$?
if [ "$suite" -ne 0 ]; then
  tail -n 40 "$dir/log"
  echo "shard $shard of $shards of the test suite failed with the trace on"
  exit 1
fi
exit "$scan"
