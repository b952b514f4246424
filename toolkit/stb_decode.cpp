// BMP, GIF (first frame) and TGA through stb_image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>

#include <algorithm>

#include "stb_gif.h"
#include "stb_image.h"

#include "image_decoders.h"

// stb_image reads a short file as if zeros followed; reading through our
// callbacks tells when it asked for bytes past the end. Its first read fills
// the buffer inside its context, and every later refill reads into that same
// buffer: a refill may come back short at the end of a good file, any other
// read that does is a block of pixels cut off.
struct StbMemoryReader
{
    const unsigned char* data;
    size_t size;
    size_t pos;
    bool overrun;
    const char* refill_buffer; // null until the first read
};

static int stb_read(void* user, char* out, int length)
{
    StbMemoryReader* reader = (StbMemoryReader*)user;
    if (!reader->refill_buffer)
        reader->refill_buffer = out;
    const bool refill = out == reader->refill_buffer;
    const size_t wanted = length > 0 ? (size_t)length : 0;
    const size_t left = reader->size - reader->pos;
    if (wanted > 0 && (left == 0 || (left < wanted && !refill)))
        reader->overrun = true;
    const size_t n = std::min(left, wanted);
    memcpy(out, reader->data + reader->pos, n);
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

// A palette BMP (1, 4 or 8 bits a pixel) as stb_image reads it: as many
// entries as fit between the headers and the pixel offset (4 fewer after a
// 12-byte header), into a palette of 256 it leaves unfilled past them and
// indexes unchecked; its pixels from the offset on.
struct BmpPalette
{
    bool indexed; // fewer than 16 bits a pixel
    int bits;
    int entry_bytes;
    int64_t entries_read;  // by stb_image; 0 or less: none
    uint64_t file_entries; // that the file holds
    uint64_t palette_start;
    uint64_t pixels_start;
    bool bottom_up;
};

// head: the file's first 34 bytes at least (26 after a 12-byte header)
static BmpPalette bmp_palette(const unsigned char* head)
{
    BmpPalette p = {};
    const uint32_t offset = read_le32(head + 10);
    const uint32_t header_size = read_le32(head + 14);
    const bool core = header_size == 12;
    const int bits = read_le16(head + (core ? 24 : 28));
    if (bits >= 16)
        return p;
    p.indexed = true;
    p.bits = bits;
    p.entry_bytes = core ? 3 : 4;
    p.palette_start = 14 + (uint64_t)header_size;
    const int64_t gap = (int64_t)offset - (int64_t)p.palette_start;
    p.entries_read = (core ? gap - 12 : gap) / p.entry_bytes;
    p.file_entries = gap > 0 ? (uint64_t)gap / p.entry_bytes : 0;
    p.pixels_start = offset;
    p.bottom_up = core || (int32_t)read_le32(head + 22) > 0;
    return p;
}

// Rows padded to 4 bytes from the pixel offset on, which stb_image holds to
// (it reads the header and palette before it and skips to it). A top-down
// BMP declares its height negative; RLE is not decoded. A palette BMP that
// gives stb_image no entry is never read right (with the offset inside its
// headers, or a 12-byte header and one or two entries, it reads its pixels
// from elsewhere): no length holds it.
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
    const BmpPalette palette = bmp_palette(head);
    if (palette.indexed && palette.entries_read <= 0)
        return UINT64_MAX;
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

uint64_t least_file_bytes(image_decoder decoder, size_t (*read)(void* context, unsigned char* buffer, size_t n),
                          void* context)
{
    if (decoder == decode_pnm)
    {
        PnmHeader header;
        return read_pnm_header(read, context, &header) ? plus(header.data_offset, header.data_bytes) : 0;
    }
    if (decoder != decode_bmp && decoder != decode_tga)
        return 0;
    unsigned char head[34];
    const size_t n = read_head(read, context, head, sizeof(head));
    return decoder == decode_bmp ? bmp_least_bytes(head, n) : tga_least_bytes(head, n);
}

static bool holds_its_pixels(image_decoder decoder, const unsigned char* data, size_t size)
{
    MemoryStream stream = {data, size, 0};
    return size >= least_file_bytes(decoder, read_memory_stream, &stream);
}

// ---- decoding ----

// The order of the picture a loader makes: R, G, B (, A) as stb_image
// makes it, the same with each row's pixels right to left, or B, G, R (our
// GIF loader's).
enum StbOrder
{
    STB_RGB,
    STB_RGB_RIGHT_TO_LEFT,
    STB_BGR,
};

// A picture of c channels from the file behind io, allocated with malloc.
typedef unsigned char* (*StbLoad)(const stbi_io_callbacks* io, void* user, int* width, int* height, int c);

static unsigned char* stb_load_any(const stbi_io_callbacks* io, void* user, int* width, int* height, int c)
{
    int file_channels = 0;
    return stbi_load_from_callbacks(io, user, width, height, &file_channels, c);
}

// B, G, R: GIF frames are palette images
static unsigned char* stb_load_gif(const stbi_io_callbacks* io, void* user, int* width, int* height, int /*c*/)
{
    return stb_load_gif_first_frame_bgr(io, user, width, height);
}

// One pixel of R, G, B (, A) at in as B, G, R (, A) at out, which may be in:
// every byte is read before any is written.
template <int C>
static inline void put_bgr(const unsigned char* in, unsigned char* out);

template <>
inline void put_bgr<3>(const unsigned char* in, unsigned char* out)
{
    const unsigned char r = in[0], g = in[1], b = in[2];
    out[0] = b, out[1] = g, out[2] = r;
}

// as a word, bytes 0 and 2 exchanged: several times faster than bytes
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a pixel's bytes are read as a little-endian word");

template <>
inline void put_bgr<4>(const unsigned char* in, unsigned char* out)
{
    uint32_t v;
    memcpy(&v, in, 4);
    v = (v & 0xff00ff00u) | (v >> 16 & 0xffu) | (v & 0xffu) << 16;
    memcpy(out, &v, 4);
}

static void swap_red_blue_3(unsigned char* pixels, size_t count)
{
    for (size_t i = 0; i < count; i++)
        std::swap(pixels[i * 3], pixels[i * 3 + 2]);
}

static void swap_red_blue_4(unsigned char* pixels, size_t count)
{
    for (size_t i = 0; i < count; i++)
        put_bgr<4>(pixels + i * 4, pixels + i * 4);
}

// The same, each row's pixels also turned round: read back to front from a
// copy of the row.
template <int C>
static bool swap_red_blue_mirrored(unsigned char* pixels, int w, int h)
{
    const size_t row_bytes = (size_t)w * C;
    unsigned char* row = (unsigned char*)malloc(row_bytes);
    if (!row)
        return false;
    for (int y = 0; y < h; y++)
    {
        unsigned char* out = pixels + (size_t)y * row_bytes;
        memcpy(row, out, row_bytes);
        for (int x = 0; x < w; x++)
            put_bgr<C>(row + (size_t)(w - 1 - x) * C, out + (size_t)x * C);
    }
    free(row);
    return true;
}

static unsigned char* decode_with(StbLoad load, StbOrder order, const unsigned char* data, size_t size, int c,
                                  int* width, int* height, int* channels)
{
    if (size > INT_MAX)
        return NULL;

    const stbi_io_callbacks io = {stb_read, stb_skip, stb_eof};
    StbMemoryReader reader = {data, size, 0, false, NULL};
    int w = 0, h = 0;
    unsigned char* pixels = load(&io, &reader, &w, &h, c);
    if (!pixels)
        return NULL;
    if (reader.overrun || !image_size_acceptable(w, h, c))
    {
        stbi_image_free(pixels);
        return NULL;
    }

    // stb allocates with malloc, as callers expect; B, G, R in place
    bool done = true;
    if (order == STB_RGB && c == 4)
        swap_red_blue_4(pixels, (size_t)w * h);
    else if (order == STB_RGB)
        swap_red_blue_3(pixels, (size_t)w * h);
    else if (order == STB_RGB_RIGHT_TO_LEFT && c == 4)
        done = swap_red_blue_mirrored<4>(pixels, w, h);
    else if (order == STB_RGB_RIGHT_TO_LEFT)
        done = swap_red_blue_mirrored<3>(pixels, w, h);
    if (!done)
    {
        stbi_image_free(pixels);
        return NULL;
    }
    *width = w;
    *height = h;
    *channels = c;
    return pixels;
}

unsigned char* decode_through_stb(const unsigned char* data, size_t size, int c, int* width, int* height, int* channels)
{
    return decode_with(stb_load_any, STB_RGB, data, size, c, width, height, channels);
}

// The pixels whose index lies past what stb_image read of the palette: the
// file's own entry where it holds one (a 12-byte header's last 4), else
// black, as other readers show them. Only for a file that decoded, which
// holds all its rows.
static void repaint_indices_past_palette(const unsigned char* data, const BmpPalette& p, int w, int h, int c,
                                         unsigned char* bgr)
{
    if ((p.bits != 1 && p.bits != 4 && p.bits != 8) || p.entries_read >= (1 << p.bits))
        return;
    const size_t row_bytes = ((size_t)w * p.bits + 31) / 32 * 4;
    const int mask = (1 << p.bits) - 1;
    for (int r = 0; r < h; r++)
    {
        const unsigned char* row = data + p.pixels_start + (size_t)r * row_bytes;
        unsigned char* out = bgr + (size_t)(p.bottom_up ? h - 1 - r : r) * w * c;
        for (int x = 0; x < w; x++, out += c)
        {
            const size_t bit = (size_t)x * p.bits;
            const int index = row[bit / 8] >> (8 - p.bits - bit % 8) & mask;
            if (index < p.entries_read)
                continue;
            if ((uint64_t)index < p.file_entries)
                memcpy(out, data + p.palette_start + (size_t)index * p.entry_bytes, 3); // B, G, R
            else
                out[0] = out[1] = out[2] = 0;
        }
    }
}

// stb_image picks the format by its own look at the file, BMP and GIF before
// TGA: each decoder hands it only the files that the magic bytes pick it
// for, so that none is read without the checks of its format.
static bool picked_for(image_decoder decoder, const unsigned char* data, size_t size)
{
    return find_image_decoder(data, size) == decoder;
}

unsigned char* decode_bmp(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    if (!picked_for(decode_bmp, data, size) || !holds_its_pixels(decode_bmp, data, size))
        return NULL;
    unsigned char* bgr = decode_through_stb(data, size, keep_alpha && bmp_has_alpha(data, size) ? 4 : 3, width, height, channels);
    if (bgr)
        repaint_indices_past_palette(data, bmp_palette(data), *width, *height, *channels, bgr);
    return bgr;
}

// stb_image reads the descriptor's bit 5 (rows top to bottom) and not its
// bit 4, which says that each row's pixels run right to left.
unsigned char* decode_tga(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    if (!picked_for(decode_tga, data, size) || !holds_its_pixels(decode_tga, data, size))
        return NULL;
    const int c = keep_alpha && tga_has_alpha(data, size) ? 4 : 3;
    const StbOrder order = data[17] & 0x10 ? STB_RGB_RIGHT_TO_LEFT : STB_RGB;
    return decode_with(stb_load_any, order, data, size, c, width, height, channels);
}

// GIF frames are palette images: always BGR.
unsigned char* decode_gif(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    if (!picked_for(decode_gif, data, size))
        return NULL;
    return decode_with(stb_load_gif, STB_BGR, data, size, 3, width, height, channels);
}
