#!/usr/bin/env bash
# Builds the Debian packages (libzkic1, libzkic-dev, zkic-tools, python3-zkic) with CPack,
# extracts them into an empty root with `dpkg -x` (no installation on this machine, no root
# needed), and builds and runs against that root what a user builds: the C program of
# tests/consumer through pkg-config, the CMake consumers through find_package(zkic), the packaged
# zkic, and the packaged Python package, which finds the packaged library through the loader;
# each against the packaged zkic-emu. Also checks what goes into which package: every install
# rule names its component, no file is in two packages, the runtime package holds the library
# and nothing else, and the packages together hold everything `cmake --install` installs.
#   usage: scripts/packages.sh [BUILD_DIR]      (default: build-deb; configured for /usr here)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
[ $# -le 1 ] || { echo "usage: scripts/packages.sh [BUILD_DIR]" >&2; exit 2; }
build=${1:-build-deb}

fail() {
  echo "packages.sh: $*" >&2
  exit 1
}
for tool in dpkg-deb pkg-config cpack; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs what is needed)"
done

# A build of its own for /usr: GNUInstallDirs then gives the multiarch library directory. A
# build directory configured for another prefix (the everyday build/) is not taken over.
if [ -f "$build/CMakeCache.txt" ]; then
  grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
    fail "$build is configured for another install prefix; give a build directory of its own"
  bash scripts/build.sh "$build"
else
  bash scripts/build.sh "$build" -DCMAKE_INSTALL_PREFIX=/usr -DZKIC_TESTS=OFF -DZKIC_BENCH=OFF
fi
cmake --build "$build" --target docs
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zkic-packages-XXXXXX")
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every install rule belongs to a package: nothing may be left without a component.
cmake --install "$build" --component Unspecified --prefix "$work/unspecified" >/dev/null
left=$(find "$work/unspecified" -type f -o -type l 2>/dev/null || true)
[ -z "$left" ] || fail "installed without a COMPONENT (runtime, dev or tools), so in no package: $left"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^project(zkic VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
declare -A deb
packages=(libzkic1 libzkic-dev zkic-tools python3-zkic)
for name in "${packages[@]}"; do
  deb[$name]=$(find "$build/packages" -maxdepth 1 -name "${name}_${version}-*.deb" | head -n1)
  [ -n "${deb[$name]}" ] || fail "no package $name $version in $build/packages"
  [ "$(dpkg-deb -f "${deb[$name]}" Package)" = "$name" ] || fail "${deb[$name]} is not $name"
  dpkg-deb -c "${deb[$name]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/$name.files"
done

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=usr/lib/$multiarch
contains() { grep -qx "$2" "$work/$1.files" || fail "$1 lacks $2"; }
contains libzkic1 "$libdir/libzkic.so.1"
contains libzkic-dev usr/include/zkic.h
contains libzkic-dev "$libdir/libzkic.a"
contains libzkic-dev "$libdir/libzkic.so"
contains libzkic-dev "$libdir/pkgconfig/zkic.pc"
contains libzkic-dev "$libdir/cmake/zkic/zkicConfig.cmake"
grep -q '/api/html/index.html$' "$work/libzkic-dev.files" || fail "libzkic-dev lacks the API reference"
contains zkic-tools usr/bin/zkic
contains zkic-tools usr/bin/zkic-emu
contains python3-zkic usr/lib/python3/dist-packages/zkic/__init__.py
contains python3-zkic usr/lib/python3/dist-packages/zkic/_exports.py
others=$(grep -v "^$libdir/libzkic\.so\.1" "$work/libzkic1.files" || true)
[ -z "$others" ] || fail "libzkic1 holds more than the shared library: $others"
twice=$(sort "$work"/*.files | uniq -d)
[ -z "$twice" ] || fail "files in more than one package: $twice"
for name in libzkic-dev zkic-tools; do
  dpkg-deb -f "${deb[$name]}" Depends | grep -q "libzkic1 (= $version-" ||
    fail "$name does not depend on libzkic1 $version"
done
dpkg-deb -f "${deb[python3-zkic]}" Depends | grep -q "libzkic1 (>= $version)" ||
  fail "python3-zkic does not depend on libzkic1 $version"
[ "$(dpkg-deb -f "${deb[python3-zkic]}" Architecture)" = all ] || fail "python3-zkic is not Architecture: all"

# The packages together hold what an install of every component holds.
DESTDIR="$work/staged" cmake --install "$build" >/dev/null
(cd "$work/staged" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed.files"
sort -u "$work"/*.files >"$work/packaged.files"
missing=$(comm -23 "$work/installed.files" "$work/packaged.files")
[ -z "$missing" ] || fail "installed, but in no package: $missing"

# A clean root holding the three packages and nothing else.
root=$work/root
for name in "${packages[@]}"; do
  dpkg -x "${deb[$name]}" "$root"
done
echo "packages.sh: extracted into $root:"
for name in "${packages[@]}"; do echo "  $(basename "${deb[$name]}")"; done

# The pkg-config and CMake files may not name the build or source tree.
leaks=$(grep -rlF --include='*.pc' --include='*.cmake' -e "$src" -e "$build" "$root" || true)
[ -z "$leaks" ] || fail "packaged files name the source or build tree: $leaks"

export PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
[ "$(pkg-config --modversion zkic)" = "$version" ] || fail "pkg-config zkic does not give $version"
cc=${CC:-cc}
read -r -a flags <<<"$(pkg-config --cflags --libs zkic)"
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/c_shared" tests/consumer/consumer.c "${flags[@]}" ||
  fail "the C program does not build against the packages (pkg-config)"
cmake -S tests/consumer -B "$work/cmake-cxx" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-cxx" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the CMake consumer does not build against the packages"; }

export LD_LIBRARY_PATH=$root/$libdir
ldd "$work/c_shared" | grep -q "$root/$libdir/libzkic.so.1" || fail "the C program does not load the packaged library"
"$root/usr/bin/zkic" --version >/dev/null || fail "the packaged zkic does not run"

# The packaged emulator on COM3, the consumers against it.
mkdir -m 700 "$work/ports" "$work/state"
"$root/usr/bin/zkic-emu" --dir "$work/ports" --port 3 --card sle4442 </dev/null >"$work/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do
  grep -q '^ready' "$work/emu.log" 2>/dev/null && break
  kill -0 "$emu_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^ready' "$work/emu.log" || { cat "$work/emu.log" >&2; fail "the packaged zkic-emu did not start"; }
export ZKIC_PORT_DIR=$work/ports ZKIC_STATE_DIR=$work/state
run() {
  local name=$1 expect=$2
  shift 2
  local out
  out=$(timeout 60 "$@" 2>&1) || { echo "$out" >&2; fail "$name failed"; }
  case $out in
    *"$expect"*) echo "packages.sh: $name: ${out//$'\n'/ | }" ;;
    *) echo "$out" >&2; fail "$name printed no \"$expect\"" ;;
  esac
}
run "C (pkg-config)" 'reader version "ZKIC-EMU' "$work/c_shared"
run "C++ (find_package), shared" 'reader version "ZKIC-EMU' "$work/cmake-cxx/consumer_shared"
run "C++ (find_package), static" 'reader version "ZKIC-EMU' "$work/cmake-cxx/consumer_static"
run "zkic read" 'A2 13 10 91' "$root/usr/bin/zkic" read sle4442 --len 4 --port 3
# The packaged Python package: the library through the loader (no ZKIC_LIB), zkic-emu from PATH.
run "python3-zkic" "a2131091 $root/$libdir/libzkic.so.$version" env -u ZKIC_LIB -u ZKIC_EMU \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" PATH="$root/usr/bin:$PATH" python3 -c 'import zkic
with zkic.Reader(port=2) as reader: data = reader.sle4442.read(0, 4)
with zkic.Emulator(card="24c02"), zkic.Reader() as reader: reader.eeprom24c02.write(0, b"ok")
loaded = {l.split()[-1] for l in open("/proc/self/maps") if "libzkic.so" in l}
print(data.hex(), *loaded)'
echo "packages.sh: the packages install into a clean root, and programs build and run against them"
