#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given as $1, with extra CMake options after).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "${ZKIC_JOBS:-$(nproc)}"
