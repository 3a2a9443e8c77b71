#!/usr/bin/env bash
# T=1 through the PC/SC driver under a private pcscd (as pcsc_pcscd_test.sh starts it: a mount
# namespace of its own with a tmpfs over /run/pcscd): two readers with a microprocessor card each,
# and tests/pcsc_t1_test.py with pyscard driving the emulator's faults and slow commands.
#
#   pcsc_t1_test.sh DRIVER ZKIC_EMU
#
# The private pcscd and when the test is skipped: tests/pcsc_private.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pcsc_private.sh"
[ "${ZKIC_PCSC_INSIDE:-}" = 1 ] || [ $# -eq 2 ] || { echo "usage: $0 DRIVER ZKIC_EMU"; exit 2; }
enter_private_namespace "$0" "$@"

driver=$1 emu=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$emu" --dir "$work/ports" --port 1 --card cpu --port 2 --card cpu \
  --control-socket "$work/control" --control none >"$work/emu.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/emu.log" && break; sleep 0.05; done
grep -q '^ready' "$work/emu.log" || { cat "$work/emu.log"; exit 1; }

{
  for n in 1 2; do
    echo "FRIENDLYNAME \"ZKIC T1 $n\""
    echo "DEVICENAME $work/ports/COM$n:baud=115200"
    echo "LIBPATH $driver"
    echo "CHANNELID $n"
    echo
  done
} >"$work/reader.conf"
start_pcscd "$driver" "$work/reader.conf" "$work/pcscd.log"
pids+=($pcscd_pid)

status=0
"$python" "$here/pcsc_t1_test.py" --control "$work/control" || status=$?
if ! kill -0 "$pcscd_pid" 2>/dev/null; then
  echo "FAILED: pcscd is gone"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "--- pcscd log (last 60 lines)"
  tail -n 60 "$work/pcscd.log"
fi
exit $status
