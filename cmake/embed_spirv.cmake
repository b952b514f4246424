# embed_spirv(<header-var> <array-name> <source.comp> [DEFINE ...])
#
# Compiles a GLSL 450 compute shader at build time to SPIR-V 1.0 for Vulkan 1.0
# (debug names kept), with each DEFINE passed as -D<DEFINE>, into a C header
# holding `const uint32_t <array-name>[]`. The header lands in
# ${CMAKE_CURRENT_BINARY_DIR}/spirv/; its path is returned in <header-var> so
# the caller can list it among a target's sources.
function(embed_spirv header_var array_name source)
    get_filename_component(source_path ${source} ABSOLUTE)
    set(header ${CMAKE_CURRENT_BINARY_DIR}/spirv/${array_name}.h)

    set(define_flags)
    foreach(define ${ARGN})
        list(APPEND define_flags -D${define})
    endforeach()

    add_custom_command(
        OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/spirv
        COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 -S comp ${define_flags}
                --vn ${array_name} -o ${header} ${source_path}
        DEPENDS ${source_path}
        COMMENT "Compiling ${source} to ${array_name}"
        VERBATIM)

    set(${header_var} ${header} PARENT_SCOPE)
endfunction()
