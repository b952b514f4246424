// stb_image's decoders for the formats we read through it (BMP, GIF, TGA),
// built here from its header rather than linked from the system's library,
// so that the sanitizer builds instrument them too. Files are read from
// memory through our callbacks (stb_decode.cpp), never opened here.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_FAILURE_STRINGS
#include "stb_image.h"
