#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 300
cd ..
# The Python binding's tests (python/tests), against this build's library and emulator.
ZKIC_LIB=$PWD/build/lib/libzkic.so python3 -m unittest discover -s python/tests -t python
