#!/usr/bin/env bash
# T=1 through the PC/SC driver under a private pcscd (as pcsc_pcscd_test.sh starts it: a mount
# namespace of its own with a tmpfs over /run/pcscd): two readers with a microprocessor card each,
# and tests/pcsc_t1_test.py with pyscard driving the emulator's faults and slow commands.
#
#   pcsc_t1_test.sh DRIVER ZKIC_EMU
#
# Not root: a user namespace with the mount namespace (where the kernel allows them; /run/pcscd
# must exist then). Exit status 77 (skipped) without unshare, pcscd or pyscard, or when neither
# way to a private namespace is open, except in CI (CI=true), where all must be there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3   # Debian's, which has pyscard
pcscd=$(command -v pcscd || echo /usr/sbin/pcscd)   # sbin may not be on a user's PATH

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $1 (CI must run this test)"
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}

if [ "${ZKIC_PCSC_INSIDE:-}" != 1 ]; then
  [ $# -eq 2 ] || { echo "usage: $0 DRIVER ZKIC_EMU"; exit 2; }
  command -v unshare >/dev/null || skip "unshare is missing (util-linux)"
  [ -x "$pcscd" ] || skip "pcscd is missing (Debian: pcscd)"
  "$python" -c 'import smartcard' 2>/dev/null || skip "pyscard is missing (Debian: python3-pyscard)"
  # Root makes the mount namespace itself; anyone else in a user namespace of their own.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    unshare -r -m true 2>/dev/null || skip "needs root, or user namespaces, for a private mount namespace"
    [ -d /run/pcscd ] || skip "needs root: /run/pcscd is missing and only root can make it"
    as_root=(-r)
  fi
  ZKIC_PCSC_INSIDE=1 exec unshare "${as_root[@]}" -m --propagation private "$0" "$@"
fi

driver=$1 emu=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd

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
preload=$(ldd "$driver" | awk '/lib(asan|ubsan)\.so/ { printf "%s:", $3 }')
if [ -n "$preload" ]; then
  LD_PRELOAD=${preload%:} ASAN_OPTIONS=detect_leaks=0 \
    "$pcscd" -f -d -c "$work/reader.conf" >"$work/pcscd.log" 2>&1 &
else
  "$pcscd" -f -d -c "$work/reader.conf" >"$work/pcscd.log" 2>&1 &
fi
pcscd_pid=$!
pids+=($pcscd_pid)
for _ in $(seq 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done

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
