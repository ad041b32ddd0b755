# zb_embed(<output.cc> <files...>): generates a C++ source that holds the bytes of each file,
# looked up by file name through FindResource() (src/forms/resources.h).
set(ZB_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)
function(zb_embed output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DFILES=${ARGN}" -P ${ZB_EMBED_SCRIPT}
    DEPENDS ${ARGN} ${ZB_EMBED_SCRIPT}
    COMMENT "Embedding designed layouts and images"
    VERBATIM)
endfunction()
