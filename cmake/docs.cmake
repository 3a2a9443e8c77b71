# The API reference: Doxygen over include/zkic.h (docs/Doxyfile.in), warnings as errors, so that
# an export without its doc comment, or a comment Doxygen cannot read, fails.
#   cmake --build build --target docs     -> build/docs/api/html/index.html, build/docs/api/man
# The test docs.api_reference runs the same check into build/docs/api-check. The reference is
# installed with COMPONENT dev when it has been built (the Debian package builds it first).
# Doxygen reads the header through docs/doxygen_filter.py (Python 3), which turns its section
# comments into the reference's modules (one page per part and card family).
find_package(Doxygen QUIET)
find_package(Python3 COMPONENTS Interpreter QUIET)
set(ZKIC_API_DOCS_DIR ${CMAKE_BINARY_DIR}/docs/api)

if(DOXYGEN_FOUND AND Python3_Interpreter_FOUND)
  configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/docs/Doxyfile @ONLY)
  add_custom_command(
    OUTPUT ${ZKIC_API_DOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZKIC_API_DOCS_DIR}
    COMMAND Doxygen::doxygen ${CMAKE_BINARY_DIR}/docs/Doxyfile
    DEPENDS ${CMAKE_SOURCE_DIR}/include/zkic.h ${CMAKE_SOURCE_DIR}/docs/api-main.md
            ${CMAKE_SOURCE_DIR}/docs/doxygen_filter.py ${CMAKE_BINARY_DIR}/docs/Doxyfile
    COMMENT "Generating the API reference from include/zkic.h (Doxygen)"
    VERBATIM)
  add_custom_target(docs DEPENDS ${ZKIC_API_DOCS_DIR}/html/index.html)
  if(ZKIC_TESTS)
    set(ZKIC_API_DOCS_DIR ${CMAKE_BINARY_DIR}/docs/api-check)
    configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/docs/Doxyfile-check @ONLY)
    set(ZKIC_API_DOCS_DIR ${CMAKE_BINARY_DIR}/docs/api)
    add_test(NAME docs.api_reference COMMAND Doxygen::doxygen ${CMAKE_BINARY_DIR}/docs/Doxyfile-check)
  endif()
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen or python3 is missing (scripts/setup.sh installs them)"
    COMMAND ${CMAKE_COMMAND} -E false)
  if(ZKIC_TESTS)
    # Skipped on a developer machine without doxygen; in CI (CI=true) a failure.
    add_test(NAME docs.api_reference COMMAND sh -c
      "echo 'doxygen or python3 is missing (scripts/setup.sh installs them)'; [ \"$CI\" = true ] && exit 1; exit 77")
    set_tests_properties(docs.api_reference PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()

install(DIRECTORY ${ZKIC_API_DOCS_DIR}/html DESTINATION ${CMAKE_INSTALL_DOCDIR}/api
        COMPONENT dev OPTIONAL)
install(DIRECTORY ${ZKIC_API_DOCS_DIR}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR}
        COMPONENT dev OPTIONAL)
