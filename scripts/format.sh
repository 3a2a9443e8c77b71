#!/usr/bin/env bash
# Formats every C and C++ file the repository tracks with its .clang-format, or with --check
# lists the files that differ and fails.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/setup.sh
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  if ! clang-format --dry-run --Werror "${files[@]}" 2>/dev/null; then
    clang-format --dry-run "${files[@]}" 2>&1 | grep -E '^[^ ].*: (warning|error):' | cut -d: -f1 | sort -u |
      sed 's/^/format: differs from .clang-format: /'
    echo "format: run scripts/format.sh (clang-format -i) on these files"
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format has them"
elif [ $# -eq 0 ]; then
  clang-format -i "${files[@]}"
else
  echo "usage: scripts/format.sh [--check]" >&2
  exit 2
fi
