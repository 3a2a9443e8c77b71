# Debian packages with CPack, one per install component:
#   libzkic1     COMPONENT runtime  the shared library
#   libzkic-dev  COMPONENT dev      header, static library, zkic.pc, the CMake package, the API
#                                   reference (when built: the `docs` target)
#   zkic-tools   COMPONENT tools    zkic, zkic-emu and everything else installed as `tools`
#   python3-zkic COMPONENT python   the Python package zkic (python/), on libzkic1
# Every install() rule names its component; scripts/packages.sh checks that none is left
# without one, and runs lintian over the packages. Configure with -DCMAKE_INSTALL_PREFIX=/usr so
# that the library goes to the multiarch directory (/usr/lib/<triplet>), then `cpack -G DEB` in
# the build directory (or `cmake --build build --target package`). scripts/packages.sh does all
# of it.
#
# What Debian asks of every package besides its files, each made here from the source tree:
# /usr/share/doc/PKG/copyright (LICENSE in Debian's machine-readable format, packaging/copyright.in),
# /usr/share/doc/PKG/changelog.Debian.gz (from CHANGELOG.md, packaging/debian_changelog.py) and
# changelog.gz (CHANGELOG.md itself), and lintian's overrides (packaging/lintian-overrides, each
# with its reason). They are installed only with their component (cpack, or
# `cmake --install build --component runtime`), never by a plain `cmake --install`: a tree
# installed under /usr/local has no Debian package to describe.
#
# The binaries are stripped in the packages; their debug symbols are left out (the build tree
# keeps them: RelWithDebInfo). CPack's own -dbgsym packages are not used: CMake 3.25 writes their
# md5sums with the paths of its staging tree, which dpkg and lintian reject.
include(${CMAKE_CURRENT_LIST_DIR}/compress.cmake)
find_package(Python3 COMPONENTS Interpreter QUIET)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zkic)
set(CPACK_PACKAGE_VENDOR "The ZKIC developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZKIC developers <maintainers@zkic.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE zkic)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zkic.org/")
# Control files (the trigger file among them) 0644, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(zkic_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# Descriptions: a summary, then lines of at most 80 columns.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzkic1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [=[contact smart-card reader library
The shared library libzkic.so.1: reads, writes and unlocks memory cards,
authenticates to crypto-memory cards and exchanges T=1 blocks with
microprocessor cards and SAMs, on readers attached to a serial port, a
USB-serial adapter or a PC parallel port.]=])
# The library's own shlibs file, so that packages built against it depend on libzkic1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is brought up to date by libc's ldconfig trigger, once for every package
# dpkg handles in a run. CPack would also write a postinst and a postrm that call ldconfig
# themselves for a library under /usr/lib, unless the package brings scripts of those names:
# naming them without the files keeps them out (CPack warns that they are missing and adds
# nothing; scripts/packages.sh allows exactly these two warnings).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/libzkic1/triggers
  ${CMAKE_SOURCE_DIR}/packaging/libzkic1/no-scripts/postinst
  ${CMAKE_SOURCE_DIR}/packaging/libzkic1/no-scripts/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzkic-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzkic1 (= ${zkic_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION [=[contact smart-card reader library: development files
The header zkic.h, the static library libzkic.a, the pkg-config file zkic.pc,
the CMake package (find_package(zkic)) and the API reference, in HTML and as
manual pages (zkic.h(3), one page per module, man srd_4442).]=])

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zkic-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzkic1 (= ${zkic_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [=[contact smart-card reader tools
The command-line tool zkic (read, write, unlock and inspect cards, reader
services, microprocessor-card APDUs, command scripts), the reader emulator
zkic-emu and the reader driver for pcscd.]=])

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zkic)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libzkic1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "zkic-tools")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION [=[contact smart-card reader library: Python package
The zkic package: readers and card families from Python through libzkic.so.1
(ctypes), exceptions named after the library's status codes, and a helper that
runs zkic-emu for tests.]=])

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

# copyright: LICENSE's notice and its conditions, in Debian's format.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE zkic_license_lines)
set(ZKIC_COPYRIGHT "")
set(ZKIC_LICENSE_TEXT "")
foreach(line IN LISTS zkic_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(ZKIC_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Redistribution" OR ZKIC_LICENSE_TEXT)
    if(line STREQUAL "")
      string(APPEND ZKIC_LICENSE_TEXT " .\n")
    else()
      string(APPEND ZKIC_LICENSE_TEXT " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" ZKIC_LICENSE_TEXT "${ZKIC_LICENSE_TEXT}")
if(NOT ZKIC_COPYRIGHT OR NOT ZKIC_LICENSE_TEXT)
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line, or no conditions after it")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
set(zkic_debian_dir ${CMAKE_BINARY_DIR}/packaging)
set(ZKIC_COPYRIGHT_MORE "")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${zkic_debian_dir}/copyright @ONLY)
# libzkic-dev also holds the scripts Doxygen writes into the HTML reference, under their own
# license (scripts/packages.sh checks that its copyright names each of them).
file(READ ${CMAKE_SOURCE_DIR}/packaging/copyright-api-html ZKIC_COPYRIGHT_MORE)
string(REGEX REPLACE "\n$" "" ZKIC_COPYRIGHT_MORE "\n${ZKIC_COPYRIGHT_MORE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/copyright-api-html)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${zkic_debian_dir}/dev/copyright @ONLY)

# changelog.Debian.gz and the upstream changelog.gz.
if(Python3_Interpreter_FOUND)
  add_custom_command(
    OUTPUT ${zkic_debian_dir}/changelog.Debian
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/packaging/debian_changelog.py
            ${CMAKE_SOURCE_DIR}/CHANGELOG.md --source ${CPACK_DEBIAN_PACKAGE_SOURCE}
            --revision ${CPACK_DEBIAN_PACKAGE_RELEASE} --maintainer ${CPACK_PACKAGE_CONTACT}
            --output ${zkic_debian_dir}/changelog.Debian
    DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/packaging/debian_changelog.py
    COMMENT "Writing the Debian changelog from CHANGELOG.md"
    VERBATIM)
  zkic_gzip(${zkic_debian_dir}/changelog.Debian ${zkic_debian_dir}/changelog.Debian.gz)
  zkic_gzip(${CMAKE_SOURCE_DIR}/CHANGELOG.md ${zkic_debian_dir}/changelog.gz)
  add_custom_target(zkic_debian_files ALL
    DEPENDS ${zkic_debian_dir}/changelog.Debian.gz ${zkic_debian_dir}/changelog.gz)
else()
  message(STATUS "python3 not found: the Debian packages cannot be made (no changelog.Debian)")
endif()

foreach(component IN ITEMS runtime dev tools python)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(copyright ${zkic_debian_dir}/copyright)
  if(component STREQUAL "dev")
    set(copyright ${zkic_debian_dir}/dev/copyright)
  endif()
  install(FILES ${copyright} ${zkic_debian_dir}/changelog.Debian.gz ${zkic_debian_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
