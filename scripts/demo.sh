#!/usr/bin/env bash
# Builds the tool and the emulator, starts an emulated reader with an SLE4442 card and drives it
# with zkic. Each step says what it does; the build shows its progress, and its errors when it
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "demo.sh: $*"; }
step "building the library, zkic and zkic-emu into build/ (the first build takes a minute or two)"
if ! bash scripts/build.sh build; then
  echo "demo.sh: the build failed (the messages above say why)" >&2
  exit 1
fi
step "starting an emulated reader with an SLE4442 card on COM1"
if [ ! -x build/bin/zkic-emu ] || [ ! -x build/bin/zkic ]; then
  echo "demo.sh: the build made no build/bin/zkic-emu or build/bin/zkic" >&2
  exit 1
fi
work=$(mktemp -d)
emu_pid=""
trap '[ -n "$emu_pid" ] && { kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; }; rm -rf "$work"' EXIT
mkdir -p "$work/ports"
mkfifo "$work/control"
# The emulator reads control commands from its standard input; keep it open for the whole run.
build/bin/zkic-emu --dir "$work/ports" --port 1 --card sle4442 <"$work/control" >"$work/emu.log" 2>&1 &
emu_pid=$!
exec 3>"$work/control"
for _ in $(seq 100); do grep -q '^ready' "$work/emu.log" 2>/dev/null && break; sleep 0.05; done
grep -q '^ready' "$work/emu.log" || { cat "$work/emu.log" >&2; echo "zkic-emu did not start" >&2; exit 1; }
cat "$work/emu.log"
export ZKIC_PORT_DIR="$work/ports" ZKIC_STATE_DIR="$work/state"
step "running zkic against it"
echo
# Prints the command as it can be pasted into a shell (a word with spaces or other special
# characters in single quotes), then runs it.
run() {
    local shown="\$ zkic" word
    for word in "$@"; do
        if [[ $word =~ ^[A-Za-z0-9_./:=@%+-]+$ ]]; then
            shown+=" $word"
        else
            shown+=" '${word//\'/\'\\\'\'}'"
        fi
    done
    echo "$shown"
    build/bin/zkic "$@"
    echo
}
run list
run info
run status
run read sle4442 --addr 0 --len 32
run counter sle4442
# The card's code (factory value FF FF FF) comes from the environment, never the command line.
echo "\$ ZKIC_CARD_CODE=... zkic unlock sle4442"
ZKIC_CARD_CODE=FFFFFF build/bin/zkic unlock sle4442
echo
run write sle4442 --addr 64 --hex "48 45 4C 4C 4F"
run read sle4442 --addr 64 --len 16
echo "0011223344556677" >"$work/des.key"
run des encrypt --key-file "$work/des.key" 0123456789ABCDEF
run hex bcc AA01
exec 3>&-
