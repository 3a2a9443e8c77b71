#!/usr/bin/env bash
# Installs a build into a staging prefix, moves the staged tree elsewhere, and builds against it
# what a user of the library builds: the C program of tests/consumer through pkg-config, on the
# shared library and on the static archive; through the CMake package (find_package(zkic)), the
# C++ program and the C program in a project without C++, on both. Each program then finds an
# emulated reader and reads its card state and version text. The installed pkg-config and CMake
# files must not name the source, build or staging tree.
#   usage: scripts/consumer.sh [BUILD_DIR]      (default: build; already built)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
[ $# -le 1 ] || { echo "usage: scripts/consumer.sh [BUILD_DIR]" >&2; exit 2; }
build=$(cd "${1:-build}" && pwd)

fail() {
  echo "consumer.sh: $*" >&2
  exit 1
}
command -v pkg-config >/dev/null || fail "pkg-config is missing (scripts/setup.sh installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/zkic-consumer-XXXXXX")
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Install, then move the tree: every path a consumer gets must follow it.
cmake --install "$build" --prefix "$work/staged" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

pc=$(find "$prefix" -name zkic.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no zkic.pc installed"
leaks=$(find "$prefix" \( -name '*.pc' -o -name '*.cmake' \) -exec grep -lF -e "$src" -e "$build" -e "$work/staged" {} + || true)
[ -z "$leaks" ] || fail "installed files name the source, build or staging tree: $leaks"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir zkic)
cc=${CC:-cc}
cflags=(-std=c11 -Wall -Wextra -Werror)

# The C program on libzkic.so.
read -r -a shared_flags <<<"$(pkg-config --cflags --libs zkic)"
"$cc" "${cflags[@]}" -o "$work/c_shared" tests/consumer/consumer.c "${shared_flags[@]}" ||
  fail "the C program does not build with pkg-config --cflags --libs zkic"

# The C program on libzkic.a: the archive instead of -lzkic (the shared library sits next to it),
# and what pkg-config --static adds for it.
read -r -a static_libs <<<"$(pkg-config --static --libs zkic)"
for i in "${!static_libs[@]}"; do
  [ "${static_libs[$i]}" != -lzkic ] || static_libs[i]=-l:libzkic.a
done
read -r -a static_cflags <<<"$(pkg-config --cflags zkic)"
"$cc" "${cflags[@]}" -o "$work/c_static" tests/consumer/consumer.c "${static_cflags[@]}" \
  "${static_libs[@]}" || fail "the C program does not link libzkic.a with pkg-config --static --libs zkic"
if readelf -d "$work/c_static" | grep -q 'NEEDED.*libzkic'; then
  fail "the static C program still needs libzkic.so"
fi

# Through the CMake package: the C++ program, and the C program in a project without C++.
cmake_consumer() {
  local source=$1 binary=$2
  cmake -S "$source" -B "$binary" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$binary.log" 2>&1 ||
    { cat "$binary.log" >&2; fail "find_package(zkic) failed in $source"; }
  cmake --build "$binary" >>"$binary.log" 2>&1 ||
    { cat "$binary.log" >&2; fail "the CMake consumer in $source does not build"; }
}
cmake_consumer tests/consumer "$work/cmake-cxx"
cmake_consumer tests/consumer/c "$work/cmake-c"

# An emulated reader on COM1 (control commands from /dev/null: none).
mkdir -m 700 "$work/ports"
"$prefix/bin/zkic-emu" --dir "$work/ports" --port 1 </dev/null >"$work/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do
  grep -q '^ready' "$work/emu.log" 2>/dev/null && break
  kill -0 "$emu_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^ready' "$work/emu.log" || { cat "$work/emu.log" >&2; fail "zkic-emu did not start"; }

export ZKIC_PORT_DIR=$work/ports ZKIC_STATE_DIR=$work/state
run() {
  local name=$1
  shift
  local out
  out=$(timeout 60 "$@" 2>&1) || { echo "$out" >&2; fail "$name failed"; }
  case $out in
    *'reader version "ZKIC-EMU'*) echo "$name: $out" ;;
    *) echo "$out" >&2; fail "$name printed no reader version" ;;
  esac
}
run "C, shared (pkg-config)" env LD_LIBRARY_PATH="$libdir" "$work/c_shared"
run "C, static (pkg-config --static)" "$work/c_static"
run "C++, shared (find_package)" "$work/cmake-cxx/consumer_shared"
run "C++, static (find_package)" "$work/cmake-cxx/consumer_static"
run "C, shared (find_package)" "$work/cmake-c/c_consumer_shared"
run "C, static (find_package)" "$work/cmake-c/c_consumer_static"
echo "consumer.sh: every consumer built and ran against $prefix"
