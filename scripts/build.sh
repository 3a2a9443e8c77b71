#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given as $1, with extra CMake options after).
# The build shows its progress and the compiler's messages as it goes; what the configure step
# prints is shown only when it fails (its warnings always).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build}
shift || true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S . -B "$dir" -G Ninja "$@" >"$log"; then
  cat "$log" >&2
  echo "build.sh: configuring $dir failed (cmake's messages are above)" >&2
  exit 1
fi
cmake --build "$dir" -j "${ZKIC_JOBS:-$(nproc)}"
