# Debian packages with CPack, one per install component:
#   libzkic1     COMPONENT runtime  the shared library
#   libzkic-dev  COMPONENT dev      header, static library, zkic.pc, the CMake package, the API
#                                   reference (when built: the `docs` target)
#   zkic-tools   COMPONENT tools    zkic, zkic-emu and everything else installed as `tools`
#   python3-zkic COMPONENT python   the Python package zkic (python/), on libzkic1
# Every install() rule names its component; scripts/packages.sh checks that none is left
# without one. Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library goes to the
# multiarch directory (/usr/lib/<triplet>), then `cpack -G DEB` in the build directory (or
# `cmake --build build --target package`). scripts/packages.sh does all of it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zkic)
set(CPACK_PACKAGE_VENDOR "ZKIC")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZKIC developers <zkic@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/zkic")

set(zkic_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzkic1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "contact smart-card reader library\nThe shared library libzkic.so.1: reads, writes and unlocks memory cards, authenticates\ncrypto-memory cards and exchanges T=1 blocks with microprocessor cards and SAMs, on readers\nattached to a serial port, a USB-serial adapter or a PC parallel port.")
# The library's own shlibs file, so that packages built against it depend on libzkic1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzkic-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzkic1 (= ${zkic_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "contact smart-card reader library: development files\nThe header zkic.h, the static library libzkic.a, the pkg-config file zkic.pc, the CMake\npackage (find_package(zkic)) and the API reference.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zkic-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzkic1 (= ${zkic_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "contact smart-card reader tools\nThe command-line tool zkic (read, write, unlock and inspect cards, reader services,\nmicroprocessor-card APDUs) and the reader emulator zkic-emu.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zkic)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libzkic1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "zkic-tools")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "contact smart-card reader library: Python package\nThe zkic package: readers and card families from Python through libzkic.so.1 (ctypes),\nexceptions named after the library's status codes, and a helper that runs zkic-emu for tests.")

# Dependencies on the C and C++ runtimes from dpkg-shlibdeps (dpkg-dev) where it is installed;
# libzkic.so.1 itself is found in the build tree (the packages above name it).
find_program(ZKIC_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZKIC_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzkic1 (= ${zkic_deb_version}), libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
