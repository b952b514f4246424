# Script half of embed_text(): INPUT -> OUTPUT (.cpp) holding array NAME.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.\n#include <stddef.h>\n\n"
"extern const char ${NAME}[] = {${bytes}};\n"
"extern const size_t ${NAME}_size = ${size};\n")
