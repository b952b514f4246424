// stb_image's decoders for the formats we read through it (BMP, GIF, TGA),
// built here from its header rather than linked from the system's library,
// so that the sanitizer builds instrument them too. Files are read from
// memory through our callbacks (stb_decode.cpp), never opened here.
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_FAILURE_STRINGS
#include "stb_gif.h" // before the implementation, which has no include guard

#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"

// stb_image's own GIF loading (stbi__gif_load), ending in B, G, R, with one
// thing mended: it keeps its palette as B, G, R, A and turns every pixel a
// frame paints round to R, G, B, A, but fills the pixels the first frame
// leaves unpainted with the background entry as it stands. Its history of
// the frame tells which pixels those are.
unsigned char* stb_load_gif_first_frame_bgr(const stbi_io_callbacks* io, void* user, int* width, int* height)
{
    stbi__context s;
    stbi__gif g;
    int comp;
    stbi_uc* rgba;
    stbi_uc* bgr = 0;

    stbi__start_callbacks(&s, (stbi_io_callbacks*)io, user);
    memset(&g, 0, sizeof(g));
    rgba = stbi__gif_load_next(&s, &g, &comp, 3, 0);
    if (rgba == (stbi_uc*)&s) // the stream ends before its first frame
        rgba = 0;
    if (rgba)
    {
        // one pass where stb_image's conversion to 3 channels and a swap
        // would take two
        const int pixels = g.w * g.h;
        const int filled = g.bgindex > 0; // as stb_image fills them
        const stbi_uc* background = g.pal[g.bgindex];
        bgr = (stbi_uc*)stbi__malloc_mad2(pixels, 3, 0);
        for (int i = 0; bgr && i < pixels; i++)
        {
            const stbi_uc* p = rgba + 4 * i;
            stbi_uc* q = bgr + 3 * i;
            if (filled && !g.history[i])
                q[0] = background[0], q[1] = background[1], q[2] = background[2];
            else
                q[0] = p[2], q[1] = p[1], q[2] = p[0];
        }
        *width = g.w;
        *height = g.h;
    }
    STBI_FREE(g.out);
    STBI_FREE(g.history);
    STBI_FREE(g.background);
    return bgr;
}
