# Writes the linker version script of libzkic from the functions that include/zkic.h declares.
#
#   cmake -DPREPROCESSED=<zkic.h run through the C preprocessor, line markers kept>
#         -DHEADER_NAME=zkic.h -DOUTPUT=<zkic.map> -P version_script.cmake
#
# The header is read as a C compiler reads it (comments gone, macros expanded, the C branch of
# every #ifdef taken), and only the declarations of the header itself count, not those of the
# system headers it includes. Each file-scope declaration with a parameter list names one export;
# an assembler label (`__asm__("xor")`) names the symbol instead of the C name. Every name goes
# to the global part of version node ZKIC_1, everything else of the library stays local.

foreach(var PREPROCESSED HEADER_NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "version_script.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${PREPROCESSED}" text)

# CMake lists split at ';' and nest at '[' ']': replace them before cutting the text into lines.
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<open>" text "${text}")
string(REPLACE "]" "<close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Keep the lines that come from the header itself: a line marker `# 12 "path/zkic.h" ...` says
# which file the following lines belong to.
set(own "")
set(in_header FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^# [0-9]+ \"([^\"]*)\"")
    get_filename_component(file_name "${CMAKE_MATCH_1}" NAME)
    if(file_name STREQUAL HEADER_NAME)
      set(in_header TRUE)
    else()
      set(in_header FALSE)
    endif()
  elseif(in_header)
    string(APPEND own " ${line}")
  endif()
endforeach()

# One declaration per ';'.
string(REPLACE "<semicolon>" ";" declarations "${own}")
set(names "")
foreach(decl IN LISTS declarations)
  string(STRIP "${decl}" decl)
  # A declaration may follow the closing brace of an enum or the like on the same "line".
  string(REGEX REPLACE "^.*}" "" decl "${decl}")
  string(STRIP "${decl}" decl)
  if(decl STREQUAL "" OR decl MATCHES "^(typedef|enum|struct|union)[^A-Za-z0-9_]")
    continue()
  endif()
  if(decl MATCHES "__asm__ *\\( *\"([A-Za-z_][A-Za-z0-9_]*)\" *\\)")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(decl MATCHES "^[^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*) *\\(")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "version_script.cmake: no function declarations found in ${PREPROCESSED}")
endif()

set(script "/* Generated from include/zkic.h by exports/version_script.cmake: do not edit. */\n")
string(APPEND script "ZKIC_1 {\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND script "    ${name};\n")
endforeach()
string(APPEND script "  local:\n    *;\n};\n")

file(WRITE "${OUTPUT}" "${script}")
