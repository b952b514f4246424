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

// stb_image's own GIF loading (stbi__gif_load) with one thing mended: it
// keeps its palette as B, G, R, A and turns every pixel a frame paints round
// to R, G, B, A, but fills the pixels the first frame leaves unpainted with
// the background entry as it stands. Its history of the frame tells which
// pixels those are; they get the same colour in R, G, B order.
unsigned char* stb_load_gif_first_frame(const stbi_io_callbacks* io, void* user, int* width, int* height,
                                        int channels)
{
    stbi__context s;
    stbi__gif g;
    int comp;
    stbi_uc* out;

    stbi__start_callbacks(&s, (stbi_io_callbacks*)io, user);
    memset(&g, 0, sizeof(g));
    out = stbi__gif_load_next(&s, &g, &comp, channels, 0);
    if (out == (stbi_uc*)&s) // the stream ends before its first frame
        out = 0;
    if (out)
    {
        // as stb_image fills them: only where the index is above 0
        if (g.bgindex > 0)
        {
            const stbi_uc* background = g.pal[g.bgindex];
            const int pixels = g.w * g.h;
            for (int i = 0; i < pixels; i++)
            {
                if (!g.history[i])
                {
                    out[4 * i] = background[2];
                    out[4 * i + 2] = background[0];
                }
            }
        }
        *width = g.w;
        *height = g.h;
        if (channels != 4)
            out = stbi__convert_format(out, 4, channels, g.w, g.h);
    }
    else
    {
        STBI_FREE(g.out);
    }
    STBI_FREE(g.history);
    STBI_FREE(g.background);
    return out;
}
