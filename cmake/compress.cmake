# zkic_gzip(INPUT OUTPUT): a build rule that writes OUTPUT as INPUT compressed with `gzip -9n`:
# the best compression (Debian wants it for manual pages and changelogs), and neither the file's
# name nor its time in the header, so that the same text always gives the same bytes.
include_guard(GLOBAL)
find_program(ZKIC_GZIP gzip REQUIRED)

function(zkic_gzip input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "\"$0\" -9n --stdout \"$1\" >\"$2.new\" && mv \"$2.new\" \"$2\""
            ${ZKIC_GZIP} ${input} ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()
