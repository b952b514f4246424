// Binary PNM (P5 grey, P6 RGB): the header and the decoder.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "image_decoders.h"

// ---- the header: the magic, then width, height and maximum as decimal
// numbers between white space and # comments, then the one white space byte
// after which the samples start ----

struct PnmReader
{
    size_t (*read)(void*, unsigned char*, size_t);
    void* context;
    bool end;       // the file ended
    uint64_t taken; // the header's bytes so far
};

static int pnm_get(PnmReader* r)
{
    unsigned char c = 0;
    if (r->end || r->read(r->context, &c, 1) != 1)
    {
        r->end = true;
        return -1;
    }
    r->taken++;
    return c;
}

static bool pnm_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A comment runs from its '#' to the end of its line; the byte that ends
// it (LF or CR, -1 at the file's end) is returned as the white space it is.
static int pnm_skip_comment(PnmReader* r)
{
    int c;
    do
        c = pnm_get(r);
    while (c != -1 && c != '\n' && c != '\r');
    return c;
}

// White space and comments up to the next number; its first digit, or -1.
static int pnm_skip_to_digit(PnmReader* r)
{
    int c = pnm_get(r);
    for (;;)
    {
        while (pnm_space(c))
            c = pnm_get(r);
        if (c != '#')
            break;
        c = pnm_skip_comment(r);
    }
    return c >= '0' && c <= '9' ? c : -1;
}

// A number from its first digit on, and the byte after it in *after, a
// comment right after it standing for the line end that closes it; -1 when
// there is none or it exceeds most.
static int64_t pnm_number(PnmReader* r, int64_t most, int* after)
{
    int c = pnm_skip_to_digit(r);
    if (c == -1)
        return -1;
    int64_t value = 0;
    while (c >= '0' && c <= '9')
    {
        value = std::min<int64_t>(value * 10 + (c - '0'), most + 1);
        c = pnm_get(r);
    }
    *after = c == '#' ? pnm_skip_comment(r) : c;
    return value <= most ? value : -1;
}

bool read_pnm_header(size_t (*read)(void* context, unsigned char* buffer, size_t n), void* context, PnmHeader* header)
{
    PnmReader r = {read, context, false, 0};
    const int p = pnm_get(&r);
    const int type = pnm_get(&r);
    if (p != 'P' || (type != '5' && type != '6'))
        return false;
    // a side longer than any picture the decoders hand out is refused here,
    // and every figure below fits in 64 bits
    const int64_t most_side = 1 << 24;
    int after = -1;
    const int64_t width = pnm_number(&r, most_side, &after);
    const int64_t height = width > 0 ? pnm_number(&r, most_side, &after) : -1;
    const int64_t maxval = height > 0 ? pnm_number(&r, 65535, &after) : -1;
    if (width <= 0 || height <= 0 || maxval <= 0 || !pnm_space(after))
        return false;
    header->width = (int)width;
    header->height = (int)height;
    header->channels = type == '6' ? 3 : 1;
    header->maxval = (int)maxval;
    header->data_offset = r.taken;
    header->data_bytes = (uint64_t)width * (uint64_t)height * header->channels * (maxval > 255 ? 2 : 1);
    return true;
}

bool pnm_file_decodes(const PnmHeader& header, uint64_t file_bytes)
{
    return image_size_acceptable(header.width, header.height, 3) && header.data_offset <= file_bytes
           && header.data_bytes <= file_bytes - header.data_offset;
}

// ---- decoding ----

// 0..maxval to 0..255, to the nearest; a sample above maxval gives 255.
static void fill_scale_table(int maxval, unsigned char* table, size_t entries)
{
    for (size_t v = 0; v < entries; v++)
        table[v] = v > (size_t)maxval ? 255 : (unsigned char)((v * 510 + maxval) / (2 * maxval));
}

// A sample's value, and what it becomes.
struct Sample8
{
    static unsigned int at(const unsigned char* p, size_t i) { return p[i]; }
};

struct Sample16
{
    static unsigned int at(const unsigned char* p, size_t i) { return (unsigned int)p[2 * i] << 8 | p[2 * i + 1]; }
};

struct AsItIs
{
    unsigned char operator()(unsigned int v) const { return (unsigned char)v; }
};

struct ThroughTable
{
    const unsigned char* table;
    unsigned char operator()(unsigned int v) const { return table[v]; }
};

// Grey widened to B, G, R, or R, G, B turned round.
template <class Sample, class Scale>
static void to_bgr(const unsigned char* in, size_t pixels, int channels, Scale scale, unsigned char* out)
{
    if (channels == 1)
    {
        for (size_t i = 0; i < pixels; i++, out += 3)
            out[0] = out[1] = out[2] = scale(Sample::at(in, i));
        return;
    }
    for (size_t i = 0; i < pixels; i++, out += 3)
    {
        out[0] = scale(Sample::at(in, 3 * i + 2));
        out[1] = scale(Sample::at(in, 3 * i + 1));
        out[2] = scale(Sample::at(in, 3 * i));
    }
}

unsigned char* decode_pnm(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    MemoryStream stream = {data, size, 0};
    PnmHeader header;
    if (!read_pnm_header(read_memory_stream, &stream, &header) || !pnm_file_decodes(header, size))
        return NULL;

    const size_t pixels = (size_t)header.width * header.height;
    unsigned char* bgr = (unsigned char*)malloc(pixels * 3);
    if (!bgr)
        return NULL;
    const unsigned char* samples = data + header.data_offset;
    if (header.maxval > 255)
    {
        unsigned char* table = (unsigned char*)malloc(65536);
        if (!table)
        {
            free(bgr);
            return NULL;
        }
        fill_scale_table(header.maxval, table, 65536);
        to_bgr<Sample16>(samples, pixels, header.channels, ThroughTable{table}, bgr);
        free(table);
    }
    else if (header.maxval < 255)
    {
        unsigned char table[256];
        fill_scale_table(header.maxval, table, 256);
        to_bgr<Sample8>(samples, pixels, header.channels, ThroughTable{table}, bgr);
    }
    else
    {
        // a plain copy, turned round
        to_bgr<Sample8>(samples, pixels, header.channels, AsItIs(), bgr);
    }
    *width = header.width;
    *height = header.height;
    *channels = 3;
    return bgr;
}
