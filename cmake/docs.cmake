# The API reference: Doxygen over include/zkic.h (docs/Doxyfile.in), warnings as errors, so that
# an export without its doc comment, or a comment Doxygen cannot read, fails.
#   cmake --build build --target docs     -> build/docs/api/html/index.html, build/docs/api/man3
# The test docs.api_reference runs the same check into build/docs/api-check, and
# docs.man_pages makes its manual pages. The reference is installed with COMPONENT dev when it
# has been built (the Debian package builds it first).
# Doxygen reads the header through docs/doxygen_filter.py (Python 3), which turns its section
# comments into the reference's modules (one page per part and card family). Its manual pages
# are then compressed and linked by docs/man_pages.py: one page per module, struct and zkic.h,
# and a link to its module's page for each export and each zkic_ name (man srd_4442), so that
# no page takes a generic name (a struct field's) in man3.
include(${CMAKE_CURRENT_LIST_DIR}/compress.cmake)
find_package(Doxygen QUIET)
find_package(Python3 COMPONENTS Interpreter QUIET)
set(ZKIC_API_DOCS_DIR ${CMAKE_BINARY_DIR}/docs/api)

# The tools' manual pages (written from their help by the build, see CMakeLists.txt), compressed
# as they are installed.
zkic_gzip(${CMAKE_BINARY_DIR}/man/zkic.1 ${CMAKE_BINARY_DIR}/man/zkic.1.gz)
zkic_gzip(${CMAKE_BINARY_DIR}/man/zkic-emu.1 ${CMAKE_BINARY_DIR}/man/zkic-emu.1.gz)
add_custom_target(zkic_tool_man_pages ALL
  DEPENDS ${CMAKE_BINARY_DIR}/man/zkic.1.gz ${CMAKE_BINARY_DIR}/man/zkic-emu.1.gz)

# man_pages.py over Doxygen's output in DIR (made by docs/Doxyfile.in with OUTPUT_DIRECTORY DIR).
function(zkic_man_pages_command dir out_var)
  set(${out_var}
    ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/docs/man_pages.py --pages ${dir}/man/man3
    --tagfile ${dir}/zkic.tag --exports ${ZKIC_VERSION_SCRIPT} --output ${dir}/man3
    --gzip ${ZKIC_GZIP} PARENT_SCOPE)
endfunction()

if(DOXYGEN_FOUND AND Python3_Interpreter_FOUND)
  configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/docs/Doxyfile @ONLY)
  zkic_man_pages_command(${ZKIC_API_DOCS_DIR} man_pages)
  add_custom_command(
    OUTPUT ${ZKIC_API_DOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZKIC_API_DOCS_DIR}
    COMMAND Doxygen::doxygen ${CMAKE_BINARY_DIR}/docs/Doxyfile
    DEPENDS ${CMAKE_SOURCE_DIR}/include/zkic.h ${CMAKE_SOURCE_DIR}/docs/api-main.md
            ${CMAKE_SOURCE_DIR}/docs/doxygen_filter.py ${CMAKE_BINARY_DIR}/docs/Doxyfile
    COMMENT "Generating the API reference from include/zkic.h (Doxygen)"
    VERBATIM)
  # A step of its own, so that a failure leaves its output missing and the next build runs it
  # again (man_pages.py writes man3/ whole or not at all).
  add_custom_command(
    OUTPUT ${ZKIC_API_DOCS_DIR}/man3/zkic.h.3.gz
    COMMAND ${man_pages}
    DEPENDS ${ZKIC_API_DOCS_DIR}/html/index.html ${CMAKE_SOURCE_DIR}/docs/man_pages.py
            ${ZKIC_VERSION_SCRIPT}
    COMMENT "Compressing and linking the API reference's manual pages"
    VERBATIM)
  add_custom_target(docs DEPENDS ${ZKIC_API_DOCS_DIR}/html/index.html
                                 ${ZKIC_API_DOCS_DIR}/man3/zkic.h.3.gz)
  if(ZKIC_TESTS)
    set(ZKIC_API_DOCS_DIR ${CMAKE_BINARY_DIR}/docs/api-check)
    configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/docs/Doxyfile-check @ONLY)
    zkic_man_pages_command(${ZKIC_API_DOCS_DIR} man_pages)
    set(ZKIC_API_DOCS_DIR ${CMAKE_BINARY_DIR}/docs/api)
    # From an empty directory: pages left by an earlier configuration would be checked too.
    add_test(NAME docs.api_reference COMMAND sh -c "rm -rf \"$1\" && exec \"$2\" \"$3\"" sh
             ${CMAKE_BINARY_DIR}/docs/api-check $<TARGET_FILE:Doxygen::doxygen>
             ${CMAKE_BINARY_DIR}/docs/Doxyfile-check)
    set_tests_properties(docs.api_reference PROPERTIES FIXTURES_SETUP api_reference)
    add_test(NAME docs.man_pages COMMAND ${man_pages})
    set_tests_properties(docs.man_pages PROPERTIES FIXTURES_REQUIRED api_reference)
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
install(DIRECTORY ${ZKIC_API_DOCS_DIR}/man3 DESTINATION ${CMAKE_INSTALL_MANDIR}
        COMPONENT dev OPTIONAL)
