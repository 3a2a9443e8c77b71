#!/usr/bin/env bash
# Builds the Debian packages (libzkic1, libzkic-dev, zkic-tools, python3-zkic) with CPack and
# checks them:
# - what goes into which package: every install rule names its component, each package holds
#   exactly what `cmake --install --component` of its component installs, no file is in two
#   packages, the runtime package holds the library and nothing else besides its Debian files,
#   and the packages together hold everything `cmake --install` installs;
# - Debian's rules: lintian reports no error and no warning (an override only with its reason,
#   packaging/lintian-overrides), and CPack's run warns of nothing but the two scripts it is
#   told to leave out (cmake/packaging.cmake); the manual pages are compressed and named after
#   the library's own names, and `man srd_4442` opens the page of its module;
# - one version everywhere: CMakeLists.txt, the top entry of CHANGELOG.md, each package's
#   version and its changelog.Debian.gz, zkic --version and the library's zkic_version();
# - a real installation: dpkg installs the four packages into an empty root of its own
#   (dpkg --root, with the system packages they depend on marked installed there, and libc's
#   ldconfig trigger recorded), and against that root it builds and runs what a user builds:
#   the C program of tests/consumer through pkg-config, the CMake consumers through
#   find_package(zkic), the packaged zkic, and the packaged Python package, which finds the
#   packaged library through the loader; each against the packaged zkic-emu. Then dpkg purges
#   the four packages, and nothing may be left but dpkg's own records.
# The packages themselves are never installed on this machine.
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

bash scripts/setup.sh
for tool in dpkg dpkg-deb dpkg-buildflags dpkg-parsechangelog pkg-config cpack lintian man python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs what is needed)"
done

# A build of its own for /usr: GNUInstallDirs then gives the multiarch library directory. A
# build directory configured for another prefix (the everyday build/) is not taken over. It is
# compiled with the flags Debian builds its own packages with (dpkg-buildflags: hardening, and
# the source tree's path mapped out of the debug information), set when it is first configured.
if [ -f "$build/CMakeCache.txt" ]; then
  grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
    fail "$build is configured for another install prefix; give a build directory of its own"
  bash scripts/build.sh "$build"
else
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  bash scripts/build.sh "$build" -DCMAKE_INSTALL_PREFIX=/usr -DZKIC_TESTS=OFF -DZKIC_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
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
[ -z "$left" ] || fail "installed without a COMPONENT (runtime, dev, tools or python), so in no package: $left"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
# The only warnings allowed: the postinst and postrm that cmake/packaging.cmake names without
# files, so that CPack writes no ldconfig call of its own.
warnings=$(grep -c 'Warning' "$work/cpack.log" || true)
expected=0
for script in postinst postrm; do
  grep -qxF "#missing file: $src/packaging/libzkic1/no-scripts/$script" "$work/cpack.log" &&
    expected=$((expected + 1))
done
[ "$warnings" -eq "$expected" ] || { cat "$work/cpack.log" >&2; fail "cpack warned (above)"; }

version=$(sed -n 's/^project(zkic VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(python3 packaging/debian_changelog.py CHANGELOG.md --version)
[ "$changelog_version" = "$version" ] ||
  fail "CHANGELOG.md's top entry is $changelog_version, CMakeLists.txt says $version"
declare -A deb
declare -A component=([libzkic1]=runtime [libzkic-dev]=dev [zkic-tools]=tools [python3-zkic]=python)
packages=(libzkic1 libzkic-dev zkic-tools python3-zkic)
for name in "${packages[@]}"; do
  deb[$name]=$(find "$build/packages" -maxdepth 1 -name "${name}_${version}-*.deb" | head -n1)
  [ -n "${deb[$name]}" ] || fail "no package $name $version in $build/packages"
  [ "$(dpkg-deb -f "${deb[$name]}" Package)" = "$name" ] || fail "${deb[$name]} is not $name"
  dpkg-deb -c "${deb[$name]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/$name.files"
  # Exactly what an install of its component holds.
  DESTDIR="$work/component/$name" cmake --install "$build" --prefix /usr \
    --component "${component[$name]}" >/dev/null
  (cd "$work/component/$name" && find . ! -type d | sed 's|^\./||' | sort) >"$work/$name.component"
  differ=$(diff "$work/$name.component" "$work/$name.files" || true)
  [ -z "$differ" ] || fail "$name does not hold what its component ${component[$name]} installs:
$differ"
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
contains libzkic-dev usr/share/man/man3/zkic.h.3.gz
grep -q '/api/html/index.html$' "$work/libzkic-dev.files" || fail "libzkic-dev lacks the API reference"
contains zkic-tools usr/bin/zkic
contains zkic-tools usr/bin/zkic-emu
contains zkic-tools usr/share/man/man1/zkic.1.gz
contains python3-zkic usr/lib/python3/dist-packages/zkic/__init__.py
contains python3-zkic usr/lib/python3/dist-packages/zkic/_exports.py
for name in "${packages[@]}"; do
  for file in copyright changelog.Debian.gz changelog.gz; do contains "$name" "usr/share/doc/$name/$file"; done
  contains "$name" "usr/share/lintian/overrides/$name"
done
others=$(grep -v -e "^$libdir/libzkic\.so\.1" -e '^usr/share/doc/libzkic1/' \
  -e '^usr/share/lintian/overrides/libzkic1$' "$work/libzkic1.files" || true)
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

# Manual pages: compressed, and in man3 only the names of the library (its exports, zkic_ and
# ZKIC_ names, zkic.h), never a generic one another package may have.
uncompressed=$(grep '^usr/share/man/' "$work/packaged.files" | grep -v '\.gz$' || true)
[ -z "$uncompressed" ] || fail "manual pages not compressed: $uncompressed"
sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$build/exports/zkic.map" >"$work/exports"
generic=$(sed -n 's|^usr/share/man/man3/\(.*\)\.3\.gz$|\1|p' "$work/packaged.files" |
  grep -v -i -e '^zkic_' -e '^zkic\.h$' | grep -vxF -f "$work/exports" || true)
[ -z "$generic" ] || fail "man3 pages named after neither an export nor a zkic_ name: $generic"

# lintian: no error and no warning; overrides only with a reason in the comment above them.
awk '/^#/ {reason = 1; next} /^$/ {reason = 0; next} !reason {print; bad = 1} END {exit bad}' \
  packaging/lintian-overrides >"$work/unexplained" ||
  fail "lintian overrides without a reason in a comment above them: $(cat "$work/unexplained")"
lintian_status=0
lintian --fail-on error,warning "${deb[@]}" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/packages.sh: lintian: /' || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings (above)"
echo "packages.sh: lintian: no error, no warning in ${packages[*]}; overridden, with the reasons:"
# (--show-overrides makes lintian's exit status fail, so the list comes from a second run.)
lintian --show-overrides "${deb[@]}" 2>&1 | grep '^[NO]: ' | sed 's/^/packages.sh: lintian: /' || true

# An empty root that dpkg manages: the system packages the four depend on are marked installed
# (their records copied from this machine's database, none of their files), and libc's
# interest in the ldconfig trigger is a script that records each time it is triggered.
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/var/log"
: >"$admin/available"
system=$(for name in "${packages[@]}"; do dpkg-deb -f "${deb[$name]}" Depends; done |
  tr ',|' '\n' | sed 's/(.*//; s/ //g' | grep -v -x -e '' -e libzkic1 | sort -u)
system="$system libc-bin"
# shellcheck disable=SC2086  # one word per package
dpkg-query -s $system >"$admin/status" || fail "the packages need what this machine lacks: $system"
# shellcheck disable=SC2086
for name in $(dpkg-query -W -f '${binary:Package}\n' $system); do : >"$admin/info/$name.list"; done
echo "libc-bin/noawait" >"$admin/triggers/ldconfig"
printf '#!/bin/sh\necho "$1 $2" >>"$DPKG_ROOT/ldconfig-triggered"\n' >"$admin/info/libc-bin.postinst"
chmod 755 "$admin/info/libc-bin.postinst"
# This machine's dpkg settings stay out: the log goes into the root, every path is installed
# (path-exclude rules of a slim image would leave files out), and no chroot for the one script.
dpkg_root=(env HOME="$work" dpkg --root="$root" --log="$root/var/log/dpkg.log" --path-include='*'
  --force-script-chrootless)
[ "$(id -u)" -eq 0 ] || dpkg_root+=(--force-not-root)
"${dpkg_root[@]}" --install "${deb[@]}" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not install the packages"; }
for name in "${packages[@]}"; do
  [ "$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}' "$name")" = "ii " ] ||
    fail "$name is not installed and configured in the root"
done
grep -qx 'triggered ldconfig' "$root/ldconfig-triggered" 2>/dev/null ||
  fail "installing libzkic1 did not trigger ldconfig"
echo "packages.sh: dpkg installed into $root:"
for name in "${packages[@]}"; do echo "  $(basename "${deb[$name]}")"; done

# Each package's changelog names the package's own version.
for name in "${packages[@]}"; do
  deb_version=$(dpkg-deb -f "${deb[$name]}" Version)
  [ "${deb_version%-*}" = "$version" ] || fail "$name is version $deb_version, not $version"
  logged=$(zcat "$root/usr/share/doc/$name/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)
  [ "$logged" = "$deb_version" ] || fail "$name $deb_version: its changelog.Debian.gz says $logged"
done

# The scripts Doxygen writes into the HTML reference are under their own license: libzkic-dev's
# copyright names each of them.
for file in $(grep '\.js$' "$work/libzkic-dev.files"); do
  grep -qF "$file" "$root/usr/share/doc/libzkic-dev/copyright" ||
    fail "libzkic-dev's copyright does not name $file (packaging/copyright-api-html)"
done

# man srd_4442 opens the page of the module that documents srd_4442.
page=$(MANPATH=$root/usr/share/man man -w srd_4442) || fail "man srd_4442 finds no page"
page=$(readlink -f "$page")
case $(basename "$page") in
  zkic_*.3.gz) zcat "$page" | grep -q 'srd_4442' || fail "man srd_4442 opens $page, which lacks it" ;;
  *) fail "man srd_4442 opens $page, not a module's page" ;;
esac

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
tool_version=$("$root/usr/bin/zkic" --version) || fail "the packaged zkic does not run"
[[ $tool_version == *"$version"* ]] || fail "zkic --version says \"$tool_version\", not $version"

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
run "python3-zkic" "a2131091 $version $root/$libdir/libzkic.so.$version" env -u ZKIC_LIB -u ZKIC_EMU \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" PATH="$root/usr/bin:$PATH" python3 -c 'import zkic
with zkic.Reader(port=2) as reader: data = reader.sle4442.read(0, 4)
with zkic.Emulator(card="24c02"), zkic.Reader() as reader: reader.eeprom24c02.write(0, b"ok")
loaded = {l.split()[-1] for l in open("/proc/self/maps") if "libzkic.so" in l}
print(data.hex(), zkic.library_version(), *loaded)'
kill "$emu_pid" 2>/dev/null || true
wait "$emu_pid" 2>/dev/null || true
emu_pid=""
echo "packages.sh: the packages install into a clean root, and programs build and run against them"

# Removal: dpkg purges all four, triggers ldconfig again, and leaves nothing behind.
"${dpkg_root[@]}" --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not remove the packages"; }
[ "$(grep -cx 'triggered ldconfig' "$root/ldconfig-triggered")" -eq 2 ] ||
  fail "removing libzkic1 did not trigger ldconfig"
rm "$root/ldconfig-triggered"
left=$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg*' \
  ! -path ./var/log ! -path ./var/log/dpkg.log)
[ -z "$left" ] || fail "left behind after dpkg --purge: $left"
remaining=$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
  grep -v '^[un]n' || true)
[ -z "$remaining" ] || fail "still known to dpkg after the purge: $remaining"
echo "packages.sh: dpkg purged the four packages and nothing is left in the root"
