// BMP, GIF (first frame), TGA and binary PNM through stb_image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>

#include <algorithm>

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

// ---- the bytes a file holds at the least: its headers and pixel data ----

// Saturating: a figure past 64 bits is more than any file holds.
static uint64_t times(uint64_t a, uint64_t b)
{
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

static uint64_t plus(uint64_t a, uint64_t b)
{
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The file's first n bytes (fewer at its end); how many came.
static size_t read_head(size_t (*read)(void*, unsigned char*, size_t), void* context, unsigned char* head, size_t n)
{
    size_t got = 0;
    while (got < n)
    {
        const size_t k = read(context, head + got, n - got);
        if (k == 0)
            break;
        got += k;
    }
    return got;
}

// Rows padded to 4 bytes from the pixel offset on, which stb_image holds to
// (it reads the header and palette before it and skips to it). A top-down
// BMP declares its height negative; RLE is not decoded.
static uint64_t bmp_least_bytes(const unsigned char* head, size_t n)
{
    // a file cut in its headers holds less than they take
    if (n < 18)
        return 18;
    const uint32_t offset = read_le32(head + 10);
    const uint32_t header_size = read_le32(head + 14);
    const size_t fields = header_size == 12 ? 26 : 34;
    if (n < fields)
        return std::max<uint64_t>(14 + (uint64_t)header_size, fields);

    uint64_t width, height;
    int bits;
    if (header_size == 12)
    {
        width = read_le16(head + 18);
        height = read_le16(head + 20);
        bits = read_le16(head + 24);
    }
    else
    {
        const uint32_t compression = read_le32(head + 30);
        if (compression == 1 || compression == 2)
            return 0;
        width = read_le32(head + 18);
        const int64_t signed_height = (int32_t)read_le32(head + 22);
        height = (uint64_t)(signed_height < 0 ? -signed_height : signed_height);
        bits = read_le16(head + 28);
    }
    const uint64_t row = times((times(width, bits) + 31) / 32, 4);
    const uint64_t start = std::max<uint64_t>(offset, 14 + (uint64_t)header_size);
    return plus(start, times(row, height));
}

// After the 18-byte header and the identification field: an indexed file's
// palette (behind the bytes its first entry skips), then the pixels, or
// their packets.
static uint64_t tga_least_bytes(const unsigned char* head, size_t n)
{
    if (n < 18)
        return 18;
    const bool indexed = head[1] == 1;
    const bool run_length = head[2] >= 8;
    const uint64_t palette_bytes = (uint64_t)read_le16(head + 3) + (uint64_t)read_le16(head + 5) * ((head[7] + 7) / 8);
    const uint64_t pixels = (uint64_t)read_le16(head + 12) * read_le16(head + 14);
    const uint64_t pixel_size = (head[16] + 7) / 8;
    const uint64_t data = run_length ? (pixels + 127) / 128 * (1 + pixel_size) : pixels * pixel_size;
    return 18 + head[0] + (indexed ? palette_bytes : 0) + data;
}

// stb_image's reading of a PNM header: the magic, then width, height and
// maximum as decimal numbers between white space and # comments; samples
// of 2 bytes above a maximum of 255, after the header.
struct PnmReader
{
    size_t (*read)(void*, unsigned char*, size_t);
    void* context;
    bool eof;
    uint64_t taken; // the header's bytes so far
};

static char pnm_get(PnmReader* r)
{
    unsigned char c = 0;
    if (r->eof || r->read(r->context, &c, 1) != 1)
    {
        r->eof = true;
        return 0;
    }
    r->taken++;
    return (char)c;
}

static bool pnm_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void pnm_skip_space(PnmReader* r, char* c)
{
    for (;;)
    {
        while (!r->eof && pnm_space(*c))
            *c = pnm_get(r);
        if (r->eof || *c != '#')
            break;
        while (!r->eof && *c != '\n' && *c != '\r')
            *c = pnm_get(r);
    }
}

// as stb_image's int, wrapping where it does
static int pnm_integer(PnmReader* r, char* c)
{
    uint32_t value = 0;
    while (!r->eof && *c >= '0' && *c <= '9')
    {
        value = value * 10 + (uint32_t)(*c - '0');
        *c = pnm_get(r);
    }
    return (int)value;
}

static uint64_t pnm_least_bytes(size_t (*read)(void*, unsigned char*, size_t), void* context)
{
    PnmReader r = {read, context, false, 0};
    const char p = pnm_get(&r);
    const char t = pnm_get(&r);
    if (p != 'P' || (t != '5' && t != '6'))
        return 0;
    char c = pnm_get(&r);
    pnm_skip_space(&r, &c);
    const int width = pnm_integer(&r, &c);
    pnm_skip_space(&r, &c);
    const int height = pnm_integer(&r, &c);
    pnm_skip_space(&r, &c);
    const int most = pnm_integer(&r, &c);
    if (width <= 0 || height <= 0 || most < 0 || most > 65535)
        return 0;
    // the pixels start right after the one white space byte that ends the
    // maximum
    const uint64_t sample_bytes = (t == '6' ? 3 : 1) * (most > 255 ? 2 : 1);
    return plus(r.taken, times(times((uint64_t)width, (uint64_t)height), sample_bytes));
}

uint64_t least_file_bytes(image_decoder decoder, size_t (*read)(void* context, unsigned char* buffer, size_t n),
                          void* context)
{
    if (decoder == decode_pnm)
        return pnm_least_bytes(read, context);
    if (decoder != decode_bmp && decoder != decode_tga)
        return 0;
    unsigned char head[34];
    const size_t n = read_head(read, context, head, sizeof(head));
    return decoder == decode_bmp ? bmp_least_bytes(head, n) : tga_least_bytes(head, n);
}

// A file held in memory, read from its start.
struct MemoryStream
{
    const unsigned char* data;
    size_t size;
    size_t pos;
};

static size_t read_memory(void* context, unsigned char* buffer, size_t n)
{
    MemoryStream* stream = (MemoryStream*)context;
    n = std::min(n, stream->size - stream->pos);
    memcpy(buffer, stream->data + stream->pos, n);
    stream->pos += n;
    return n;
}

static bool holds_its_pixels(image_decoder decoder, const unsigned char* data, size_t size)
{
    MemoryStream stream = {data, size, 0};
    return size >= least_file_bytes(decoder, read_memory, &stream);
}

// ---- decoding ----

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
    if (!holds_its_pixels(decode_bmp, data, size))
        return NULL;
    return decode_with_stb(data, size, keep_alpha && bmp_has_alpha(data, size) ? 4 : 3, width, height, channels);
}

unsigned char* decode_tga(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    if (!holds_its_pixels(decode_tga, data, size))
        return NULL;
    return decode_with_stb(data, size, keep_alpha && tga_has_alpha(data, size) ? 4 : 3, width, height, channels);
}

// GIF frames are palette images, PNM has no alpha: both always give BGR.
unsigned char* decode_gif(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    return decode_with_stb(data, size, 3, width, height, channels);
}

unsigned char* decode_pnm(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    if (!holds_its_pixels(decode_pnm, data, size))
        return NULL;
    return decode_with_stb(data, size, 3, width, height, channels);
}
