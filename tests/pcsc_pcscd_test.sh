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
  [ $# -eq 5 ] || { echo "usage: $0 DRIVER ZKIC_EMU APDU_CHECK EXAMPLE_CLIENT LIBZKIC"; exit 2; }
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

# Only this namespace sees the tmpfs; the directory itself may have to be made first.
mkdir -p /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd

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
# A driver built with the sanitizers needs their runtimes first in pcscd, which has none of its
# own; pcscd's own allocations are not this test's business.
preload=$(ldd "$driver" | awk '/lib(asan|ubsan)\.so/ { printf "%s:", $3 }')
if [ -n "$preload" ]; then
  LD_PRELOAD=${preload%:} ASAN_OPTIONS=detect_leaks=0 ZKIC_TRACE="$work/pcscd.trace" \
    "$pcscd" -f -d -c "$work/reader.conf" >"$work/pcscd.log" 2>&1 &
else
  ZKIC_TRACE="$work/pcscd.trace" "$pcscd" -f -d -c "$work/reader.conf" >"$work/pcscd.log" 2>&1 &
fi
pcscd_pid=$!
pids+=($pcscd_pid)
for _ in $(seq 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done

status=0
# The clients load the library for the cipher: a sanitized one needs the same runtimes first.
client_env=()
[ -n "$preload" ] && client_env=(LD_PRELOAD="${preload%:}" ASAN_OPTIONS=detect_leaks=0)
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
