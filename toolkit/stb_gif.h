// The GIF loader of ours built with stb_image (stb_image_impl.c).
#pragma once

#include "stb_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// The first frame of a GIF as stbi_load_from_callbacks reads it, but in
// B, G, R and with the pixels it leaves unpainted in the background colour
// the file gives them; null where stb_image fails.
unsigned char* stb_load_gif_first_frame_bgr(const stbi_io_callbacks* io, void* user, int* width, int* height);

#ifdef __cplusplus
}
#endif
