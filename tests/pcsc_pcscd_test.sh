#!/usr/bin/env bash
# The PC/SC driver under a real pcscd, started privately: a mount namespace of its own with a
# tmpfs over /run/pcscd, so that neither its socket nor its pid file meets a system pcscd. The
# clients (tests/pcsc_clients_test.py with pyscard, and the C programs it runs) run in the same
# namespace.
#
#   pcsc_pcscd_test.sh DRIVER ZKIC_EMU APDU_CHECK EXAMPLE_CLIENT LIBZKIC
#
# LIBZKIC is the library the Python client's zkic package loads (from python/ of this tree) for
# the cards' cipher. The client kills the emulator and starts it again; pcscd must still run at
# the end.
#
# The private pcscd and when the test is skipped: tests/pcsc_private.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pcsc_private.sh"
[ "${ZKIC_PCSC_INSIDE:-}" = 1 ] || [ $# -eq 5 ] ||
  { echo "usage: $0 DRIVER ZKIC_EMU APDU_CHECK EXAMPLE_CLIENT LIBZKIC"; exit 2; }
enter_private_namespace "$0" "$@"

driver=$1 emu=$2 apdu_check=$3 example=$4 libzkic=$5
work=$(mktemp -d)
pids=()
cleanup() {
  # The emulator the client started again, by the pid it wrote.
  if [ -s "$work/emu2.pid" ]; then kill "$(cat "$work/emu2.pid")" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Both ends trace every frame: the PINs the clients send must show in neither.
"$emu" --dir "$work/ports" --port 1 --card sle4442 --sam 1:cpu --trace="$work/emu.trace" \
  --control-socket "$work/control" --control none >"$work/emu.log" 2>&1 &
emu_pid=$!
pids+=($emu_pid)
for _ in $(seq 100); do grep -q '^ready' "$work/emu.log" && break; sleep 0.05; done
grep -q '^ready' "$work/emu.log" || { cat "$work/emu.log"; exit 1; }

cat >"$work/reader.conf" <<CONF
FRIENDLYNAME "ZKIC test"
DEVICENAME $work/ports/COM1:baud=115200:sams=1
LIBPATH $driver
CHANNELID 0
CONF
start_pcscd "$driver" "$work/reader.conf" "$work/pcscd.log" ZKIC_TRACE="$work/pcscd.trace"
pids+=($pcscd_pid)

status=0
# The clients load the library for the cipher: a sanitized one needs the same runtimes first.
client_env=()
[ -n "$preload" ] && client_env=(LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0)
env "${client_env[@]}" PYTHONPATH="$here/../python" ZKIC_LIB="$libzkic" \
  "$python" "$here/pcsc_clients_test.py" --control "$work/control" --apdu-check "$apdu_check" \
  --example "$example" --emu "$emu" --emu-pid "$emu_pid" --emu-pid-file "$work/emu2.pid" \
  --ports "$work/ports" --pcscd-log "$work/pcscd.log" || status=$?
if ! kill -0 "$pcscd_pid" 2>/dev/null; then
  echo "FAILED: pcscd is no longer running"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "--- pcscd log (last 60 lines)"
  tail -n 60 "$work/pcscd.log"
fi
# The clients' PINs are made of 5A and A5 bytes: neither the driver's trace nor the reader's may
# show them, and both must have hidden something.
for trace in "$work/pcscd.trace" "$work/emu.trace"; do
  if [ ! -s "$trace" ]; then
    echo "FAILED: no frame trace in $trace"
    status=1
  elif grep -E '(5A A5|A5 5A)' "$trace"; then
    echo "FAILED: a PIN shows in $trace"
    status=1
  elif ! grep -q '\*\*' "$trace"; then
    echo "FAILED: $trace hides nothing"
    status=1
  fi
done
exit $status
