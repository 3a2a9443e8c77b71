# Runs TOOL with ARG and writes what it prints to OUT (the manual pages and the completion script
# that the tools print from their own help texts). Fails the build when the tool fails.
execute_process(COMMAND ${TOOL} ${ARG} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "${TOOL} ${ARG} failed: ${result}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
