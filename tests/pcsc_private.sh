# Sourced by the tests that run the PC/SC driver under a real pcscd of their own: a mount
# namespace with a tmpfs over /run/pcscd, so that neither its socket nor its pid file meets a
# system pcscd. Not root: a user namespace with the mount namespace (where the kernel allows them;
# /run/pcscd must exist then). Exit status 77 (skipped) without unshare, pcscd or pyscard, or when
# neither way to a private namespace is open, except in CI (CI=true), where all must be there.

python=/usr/bin/python3                             # Debian's, which has pyscard
pcscd=$(command -v pcscd || echo /usr/sbin/pcscd)   # sbin may not be on a user's PATH

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $1 (CI must run this test)"
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}

# enter_private_namespace SCRIPT ARGS...: runs SCRIPT again with ARGS in a mount namespace of its
# own (returns there, with ZKIC_PCSC_INSIDE=1), after checking what it needs.
enter_private_namespace() {
  [ "${ZKIC_PCSC_INSIDE:-}" = 1 ] && return 0
  local script=$1
  shift
  command -v unshare >/dev/null || skip "unshare is missing (util-linux)"
  [ -x "$pcscd" ] || skip "pcscd is missing (Debian: pcscd)"
  "$python" -c 'import smartcard' 2>/dev/null || skip "pyscard is missing (Debian: python3-pyscard)"
  # Root makes the mount namespace itself; anyone else in a user namespace of their own.
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    unshare -r -m true 2>/dev/null || skip "needs root, or user namespaces, for a private mount namespace"
    [ -d /run/pcscd ] || skip "needs root: /run/pcscd is missing and only root can make it"
    as_root=(-r)
  fi
  ZKIC_PCSC_INSIDE=1 exec unshare "${as_root[@]}" -m --propagation private "$script" "$@"
}

# start_pcscd DRIVER CONF LOG [NAME=VALUE...]: mounts the private /run/pcscd and starts pcscd with
# CONF, its log in LOG and the environment given, and waits for its socket; sets pcscd_pid, and
# preload to the sanitizer runtimes a driver built with them needs first in every process that
# loads the library (pcscd has none of its own; its own allocations are not the test's business).
start_pcscd() {
  local driver=$1 conf=$2 log=$3
  shift 3
  mkdir -p /run/pcscd
  mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
  preload=$(ldd "$driver" | awk '/lib(asan|ubsan)\.so/ { printf "%s:", $3 }')
  preload=${preload%:}
  local sanitizer=()
  [ -n "$preload" ] && sanitizer=(LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0)
  env "${sanitizer[@]}" "$@" "$pcscd" -f -d -c "$conf" >"$log" 2>&1 &
  pcscd_pid=$!
  for _ in $(seq 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done
}
