# The Python package (python/): its tables of exports and exception classes are generated from
# include/zkic.h and checked in. This test fails when they differ from the header, so that a new
# export is not left out of the binding: `python3 python/tools/gen_exports.py` regenerates them.
# The package's own tests (python/tests) run from scripts/test.sh, against the emulator.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(ZKIC_TESTS AND Python3_Interpreter_FOUND)
  add_test(NAME python.exports_match_the_header
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/python/tools/gen_exports.py --check
            ${CMAKE_SOURCE_DIR}/include/zkic.h)
endif()
# The serial rates are listed once, in the header's ZKIC_RATES: this test fails when the library,
# the tool, the PC/SC driver or the binding keeps a list of its own.
if(ZKIC_TESTS AND Python3_Interpreter_FOUND)
  add_test(NAME rates.listed_once_in_the_header
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/rate_lists_check.py ${CMAKE_SOURCE_DIR})
endif()

# The package for Debian's python3 (the python3-zkic package, COMPONENT python): only installed
# with its component (cpack, or `cmake --install build --component python`), never by a plain
# `cmake --install`, since its place is the system's Python's.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/zkic DESTINATION lib/python3/dist-packages
        COMPONENT python EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
