# Where an installed binary that links libzkic.so (the zkic tool, the PC/SC driver) looks for it:
# the library's directory relative to the binary's own ($ORIGIN/../lib for a program in bin/), so
# that a tree installed under any prefix, or moved after, runs as it is, without LD_LIBRARY_PATH
# or ldconfig. No search path at all where the loader looks anyway: under the prefix /usr (the
# Debian packages, whose checks refuse one) and when the library's directory is one of the
# system's.

# OUT = the search path for a binary installed into DIR (relative to PREFIX, or absolute), with
# the library in LIBDIR (the same), and SYSTEM_DIRS the directories the loader searches by itself.
# Empty when none is needed. An absolute DIR or LIBDIR gives the library's absolute directory:
# such a tree cannot be moved anyway.
function(zkic_install_rpath_of out dir prefix libdir system_dirs)
  if(IS_ABSOLUTE "${libdir}")
    set(full_libdir "${libdir}")
  else()
    set(full_libdir "${prefix}/${libdir}")
  endif()
  cmake_path(NORMAL_PATH full_libdir)
  string(REGEX REPLACE "(.)/$" "\\1" full_libdir "${full_libdir}")
  set(normal_prefix "${prefix}")
  cmake_path(NORMAL_PATH normal_prefix)
  string(REGEX REPLACE "(.)/$" "\\1" normal_prefix "${normal_prefix}")
  if(normal_prefix STREQUAL "/usr" OR full_libdir IN_LIST system_dirs)
    set(${out} "" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${dir}" OR IS_ABSOLUTE "${libdir}")
    set(${out} "${full_libdir}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH relative "/prefix/${dir}" "/prefix/${libdir}")
    string(REGEX REPLACE "/$" "" relative "${relative}")
    if(relative STREQUAL "")
      set(${out} "$ORIGIN" PARENT_SCOPE)
    else()
      set(${out} "$ORIGIN/${relative}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Gives TARGET, installed into DIR, the search path above for this build's prefix and libdir.
function(zkic_install_rpath target dir)
  zkic_install_rpath_of(rpath "${dir}" "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_LIBDIR}"
                        "${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()
