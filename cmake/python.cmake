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
