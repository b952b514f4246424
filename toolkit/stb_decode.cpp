// BMP, GIF (first frame), TGA and binary PNM through stb_image.
#include <stdint.h>
#include <stdlib.h>

#include <limits.h>

#include "stb_image.h"

#include "image_decoders.h"

// stb_image reads a short file as if zeros followed; reading through our
// callbacks tells when it asked for bytes past the end. Its buffer refills
// ask for a fixed size and may come back short at the end of a good file;
// any other short read is a block of pixels cut off.
static const int stb_refill_size = 128;

struct StbMemoryReader
{
    const unsigned char* data;
    size_t size;
    size_t pos;
    bool overrun;
};

static int stb_read(void* user, char* out, int length)
{
    StbMemoryReader* reader = (StbMemoryReader*)user;
    size_t n = reader->size - reader->pos;
    if ((n == 0 && length > 0) || (n < (size_t)length && length != stb_refill_size))
        reader->overrun = true;
    if ((size_t)length < n)
        n = (size_t)length;
    for (size_t i = 0; i < n; i++)
        out[i] = (char)reader->data[reader->pos + i];
    reader->pos += n;
    return (int)n;
}

static void stb_skip(void* user, int n)
{
    StbMemoryReader* reader = (StbMemoryReader*)user;
    if (n < 0)
    {
        size_t back = (size_t)-(long long)n;
        reader->pos = back > reader->pos ? 0 : reader->pos - back;
        return;
    }
    if ((size_t)n > reader->size - reader->pos)
    {
        reader->overrun = true;
        reader->pos = reader->size;
        return;
    }
    reader->pos += n;
}

static int stb_eof(void* user)
{
    StbMemoryReader* reader = (StbMemoryReader*)user;
    return reader->pos >= reader->size;
}

static uint32_t read_le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int read_le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

// A 32-bit BMP has its own alpha only when its header declares an alpha
// mask; in a plain 32-bit BMP the fourth byte is unused, as Windows reads it.
static bool bmp_has_alpha(const unsigned char* data, size_t size)
{
    if (size < 34)
        return false;
    const uint32_t header_size = read_le32(data + 14);
    const int bits = read_le16(data + 28);
    const uint32_t compression = read_le32(data + 30);
    const bool bitfields = compression == 3 || compression == 6; // BI_BITFIELDS, BI_ALPHABITFIELDS
    const bool alpha_mask_present = header_size >= 56 || (header_size == 40 && compression == 6);
    return bits == 32 && bitfields && alpha_mask_present && size >= 70 && read_le32(data + 66) != 0;
}

// A true-colour TGA has alpha when it has 32 bits a pixel, 8 of them alpha.
static bool tga_has_alpha(const unsigned char* data, size_t size)
{
    return size >= 18 && (data[2] == 2 || data[2] == 10) && data[16] == 32 && (data[17] & 0x0f) == 8;
}

static unsigned char* decode_with_stb(const unsigned char* data, size_t size, int c, int* width, int* height, int* channels)
{
    if (size > INT_MAX)
        return NULL;

    const stbi_io_callbacks io = {stb_read, stb_skip, stb_eof};
    StbMemoryReader reader = {data, size, 0, false};
    int w = 0, h = 0, file_channels = 0;
    unsigned char* rgb = stbi_load_from_callbacks(&io, &reader, &w, &h, &file_channels, c);
    if (!rgb)
        return NULL;
    if (reader.overrun || !image_size_acceptable(w, h, c))
    {
        stbi_image_free(rgb);
        return NULL;
    }

    // stb allocates with malloc, as callers expect; swap to B, G, R in place
    const size_t pixel_count = (size_t)w * h;
    for (size_t i = 0; i < pixel_count; i++)
    {
        unsigned char r = rgb[i * c];
        rgb[i * c] = rgb[i * c + 2];
        rgb[i * c + 2] = r;
    }
    *width = w;
    *height = h;
    *channels = c;
    return rgb;
}

unsigned char* decode_bmp(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    return decode_with_stb(data, size, keep_alpha && bmp_has_alpha(data, size) ? 4 : 3, width, height, channels);
}

unsigned char* decode_tga(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    return decode_with_stb(data, size, keep_alpha && tga_has_alpha(data, size) ? 4 : 3, width, height, channels);
}

// GIF frames are palette images, PNM has no alpha: both always give BGR.
unsigned char* decode_gif(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    return decode_with_stb(data, size, 3, width, height, channels);
}

unsigned char* decode_pnm(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    return decode_with_stb(data, size, 3, width, height, channels);
}
