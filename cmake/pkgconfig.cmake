# The pkg-config file. Its paths are relative to the file's own place (${pcfiledir}), so a tree
# installed with `cmake --install --prefix P`, or moved after installing, still gives the right
# -I and -L. Absolute install directories are written as they are.
#
# Libs.private: what a program that links libzkic.a needs besides it: ZKIC_STATIC_RUNTIME_LIBS
# (the C++ runtime), and the thread library where the C library does not contain it
# (CMAKE_THREAD_LIBS_INIT is empty then).
function(zkic_pkgconfig_file template output)
  set(pkgconfigdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ZKIC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(ZKIC_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(ZKIC_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  else()
    # The way up from <prefix>/<libdir>/pkgconfig to <prefix>, whatever the prefix will be.
    file(RELATIVE_PATH up "/prefix/${pkgconfigdir}" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(ZKIC_PC_PREFIX "\${pcfiledir}/${up}")
    set(ZKIC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(ZKIC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  list(TRANSFORM ZKIC_STATIC_RUNTIME_LIBS PREPEND "-l" OUTPUT_VARIABLE runtime)
  list(JOIN runtime " " runtime)
  string(STRIP "${runtime} ${CMAKE_THREAD_LIBS_INIT}" ZKIC_PC_LIBS_PRIVATE)
  configure_file(${template} ${output} @ONLY)
endfunction()
