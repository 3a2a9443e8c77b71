#!/usr/bin/env bash
# Builds the tool and the emulator, starts an emulated reader and drives it with zkic.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
work=$(mktemp -d)
trap 'kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/ports"
mkfifo "$work/control"
# The emulator reads control commands from its standard input; keep it open for the whole run.
build/bin/zkic-emu --dir "$work/ports" --port 1 <"$work/control" >"$work/emu.log" 2>&1 &
emu_pid=$!
exec 3>"$work/control"
for _ in $(seq 100); do grep -q '^ready' "$work/emu.log" 2>/dev/null && break; sleep 0.05; done
cat "$work/emu.log"
export ZKIC_PORT_DIR="$work/ports" ZKIC_STATE_DIR="$work/state"
run() { echo "\$ zkic $*"; build/bin/zkic "$@"; echo; }
run status
for cmd in $(build/bin/zkic --help | awk '/^Commands:/{on=1;next} on{print $1}'); do
  case "$cmd" in list|info) run "$cmd" ;; esac
done
exec 3>&-
