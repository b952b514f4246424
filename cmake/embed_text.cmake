# embed_text(<source-var> <array-name> <file>)
#
# Embeds a text file (a GLSL source compiled at run time) into the program as
#   extern const char <array-name>[];      the bytes, no terminator
#   extern const size_t <array-name>_size; their exact count
# The generated .cpp lands in ${CMAKE_CURRENT_BINARY_DIR}/text/ and its path is
# returned in <source-var> for the caller to list among a target's sources.
function(embed_text source_var array_name file)
    get_filename_component(file_path ${file} ABSOLUTE)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/text/${array_name}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${file_path} -DOUTPUT=${output} -DNAME=${array_name}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_text_run.cmake
        DEPENDS ${file_path} ${PROJECT_SOURCE_DIR}/cmake/embed_text_run.cmake
        COMMENT "Embedding ${file} as ${array_name}"
        VERBATIM)
    set(${source_var} ${output} PARENT_SCOPE)
endfunction()
