#!/usr/bin/env bash
# Installs the build tools and libraries the project needs when they are missing (Debian).
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/openssl/des.h ] || need+=(libssl-dev)
command -v clang-format >/dev/null || need+=(clang-format)  # scripts/format.sh (CI checks it)
command -v man >/dev/null || need+=(man-db)  # the manual page tests render with man -l
# The API reference, the Debian packages and the Python binding's tests.
command -v doxygen >/dev/null || need+=(doxygen)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v lintian >/dev/null || need+=(lintian)  # scripts/packages.sh checks the packages with it
command -v python3 >/dev/null || need+=(python3)
python3 -m pip --version >/dev/null 2>&1 || need+=(python3-pip)
# The PC/SC driver (pcsc/) and its tests: pcsc-lite's headers, the daemon, pyscard.
[ -f /usr/include/PCSC/ifdhandler.h ] || need+=(libpcsclite-dev)
command -v pcscd >/dev/null || [ -x /usr/sbin/pcscd ] || need+=(pcscd)
/usr/bin/python3 -c 'import smartcard' 2>/dev/null || need+=(python3-pyscard)
# zkic batch: its journal (SQLite) and its data file (libcsv).
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
[ -f /usr/include/csv.h ] || need+=(libcsv-dev)
command -v sqlite3 >/dev/null || need+=(sqlite3)  # the tests look into journals with it
# The tests of remote readers run the reader's port through ser2net.
[ -x /usr/sbin/ser2net ] || command -v ser2net >/dev/null || need+=(ser2net)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
