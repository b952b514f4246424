/*
 * Builds complete image files in memory and returns each as a byte vector. PNG pictures and JPEG
 * go through libpng and libjpeg, while the other formats are appended field by field with the
 * little-endian helpers, or as text for PNM. Headers come before the pixels they describe, so
 * strides, offsets and palette sizes are computed up front. The builders share no state. They
 * index the caller's buffers without checking, so a buffer must hold all the pixels that the given
 * size implies.
 */
#include "image_fixtures.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

Bytes test_pixels(int width, int height, int channels, uint32_t seed)
{
    Bytes pixels((size_t)width * height * channels);
    // The state is unsigned, so it wraps modulo 2^32 by definition and a seed gives the same bytes
    // on every platform.
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < pixels.size(); i++)
    {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        pixels[i] = (unsigned char)(state >> 24);
    }
    return pixels;
}

Bytes smooth_pixels(int width, int height)
{
    Bytes pixels((size_t)width * height * 3);
    for (int y = 0; y < height; y++)
    {
        for (int x = 0; x < width; x++)
        {
            unsigned char* p = &pixels[((size_t)y * width + x) * 3];
            // x / width stays below 1, so each value fits a byte without clamping: at width 4 the
            // first channel runs 40, 80, 120, 160. The multiplication must come before the integer
            // division, or the ramp would collapse to a constant.
            p[0] = (unsigned char)(40 + 160 * x / width);
            p[1] = (unsigned char)(200 - 150 * y / height);
            p[2] = (unsigned char)(90 + 60 * (x + y) / (width + height));
        }
    }
    return pixels;
}

static void append_png_write(png_structp png, png_bytep data, png_size_t length)
{
    // The pointer is the vector that make_png registered with png_set_write_fn; libpng hands over
    // the file in many pieces, which are appended in order.
    Bytes* out = (Bytes*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + length);
}

// Must be passed although it does nothing: given NULL, libpng may fall back on its own flush,
// which treats the registered pointer as a FILE*.
static void ignore_png_flush(png_structp)
{
}

int png_channels(int color_type)
{
    switch (color_type)
    {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    // Grey and palette images both store one sample per pixel.
    default:
        return 1;
    }
}

Bytes make_png(const PngSpec& spec)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so a failed encode returns an empty vector
    // instead of a partial file.
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        return Bytes();
    }
    png_set_write_fn(png, &out, append_png_write, ignore_png_flush);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette and its transparency must be set before png_write_info, which writes their
    // chunks ahead of the image data.
    if (spec.color_type == PNG_COLOR_TYPE_PALETTE)
    {
        std::vector<png_color> colors(spec.palette.size() / 3);
        for (size_t i = 0; i < colors.size(); i++)
            colors[i] = {spec.palette[i * 3], spec.palette[i * 3 + 1], spec.palette[i * 3 + 2]};
        png_set_PLTE(png, info, colors.data(), (int)colors.size());
        if (!spec.transparency.empty())
            png_set_tRNS(png, info, spec.transparency.data(), (int)spec.transparency.size(), NULL);
    }
    png_write_info(png, info);

    // Rows are rounded up to whole bytes: 10 pixels of 1-bit grey take (10 + 7) / 8 = 2 bytes, and
    // 10 of 16-bit RGB take 60.
    const size_t rowbytes = ((size_t)spec.width * png_channels(spec.color_type) * spec.bit_depth + 7) / 8;
    std::vector<png_bytep> rows(spec.height);
    for (int y = 0; y < spec.height; y++)
        rows[y] = (png_bytep)&spec.samples[y * rowbytes];
    // Takes the row pointers of the whole picture because libpng goes over them once per Adam7
    // pass when interlacing is on.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

static void put_be32(Bytes& out, uint32_t v)
{
    // Most significant byte first, as PNG stores its integers; push_back keeps just the low 8 bits
    // of each shifted value.
    out.push_back(v >> 24), out.push_back(v >> 16), out.push_back(v >> 8), out.push_back(v);
}

static void put_chunk(Bytes& out, const char* type, const Bytes& data)
{
    put_be32(out, (uint32_t)data.size());
    // The type and data are joined first because the chunk's CRC covers both, but not the length
    // in front of them.
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_be32(out, (uint32_t)crc32(0, typed.data(), (uInt)typed.size()));
}

Bytes make_png_header_only(uint32_t width, uint32_t height)
{
    // No IDAT chunk follows, so the header can claim a huge picture while the file stays a few
    // dozen bytes long.
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IEND", Bytes());
    return out;
}

Bytes make_jpeg(int width, int height, int color_space, const Bytes& samples, int quality, bool progressive)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The standard error handler ends the process on a fatal libjpeg error, so there is no failure
    // path to return through here.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);

    unsigned char* buffer = NULL;
    unsigned long size = 0;
    // With a NULL buffer libjpeg allocates the memory itself and enlarges it as needed. Pointer
    // and size are final only after jpeg_finish_compress, and the memory is then the caller's to
    // free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.in_color_space = (J_COLOR_SPACE)color_space;
    cinfo.input_components = color_space == JCS_GRAYSCALE ? 1 : color_space == JCS_CMYK ? 4 : 3;
    // Reads in_color_space, so that must be set already. It also resets quality, markers and scan
    // layout, so the calls that change those have to come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (color_space == JCS_CMYK)
        cinfo.write_Adobe_marker = TRUE;
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
    {
        // next_scanline is advanced by jpeg_write_scanlines, so it serves as both the loop counter
        // and the row index.
        JSAMPROW row = (JSAMPROW)&samples[(size_t)cinfo.next_scanline * width * cinfo.input_components];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);

    Bytes out(buffer, buffer + size);
    free(buffer);
    return out;
}

static void put_le16(Bytes& out, uint32_t v)
{
    out.push_back(v & 0xff), out.push_back((v >> 8) & 0xff);
}

static void put_le32(Bytes& out, uint32_t v)
{
    put_le16(out, v & 0xffff), put_le16(out, v >> 16);
}

Bytes make_bmp(int width, int height, int bits, const Bytes& bgrx, bool with_alpha_mask, bool top_down)
{
    const int bytes_per_pixel = bits / 8;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 15 bytes, stored as 16.
    const int stride = (width * bytes_per_pixel + 3) / 4 * 4;
    const bool v4 = bits == 32 && with_alpha_mask;
    const uint32_t header_size = v4 ? 108 : 40;
    // Pixels start right after the 14-byte file header and the info header: at 54, or at 122 with
    // the larger one.
    const uint32_t offset = 14 + header_size;

    Bytes out = {'B', 'M'};
    put_le32(out, offset + stride * height);
    put_le32(out, 0);
    put_le32(out, offset);
    put_le32(out, header_size);
    put_le32(out, width);
    put_le32(out, top_down ? -height : height); // positive: bottom-up
    put_le16(out, 1);
    put_le16(out, bits);
    put_le32(out, v4 ? 3 : 0); // BI_BITFIELDS or BI_RGB
    put_le32(out, stride * height);
    put_le32(out, 2835), put_le32(out, 2835), put_le32(out, 0), put_le32(out, 0);
    if (v4)
    {
        // Red, green, blue and alpha masks in that order; read as little-endian 32-bit values they
        // match pixels laid out B, G, R, A.
        put_le32(out, 0x00ff0000), put_le32(out, 0x0000ff00), put_le32(out, 0x000000ff), put_le32(out, 0xff000000);
        put_le32(out, 0x73524742); // LCS_sRGB
        // Zeros for the colour endpoints and gammas. They bring the header to its declared size:
        // 40 + 16 for the masks + 4 + 36 + 12 = 108.
        out.resize(out.size() + 36 + 12, 0);
    }
    for (int i = 0; i < height; i++)
    {
        // The input is top to bottom, so a bottom-up file takes its last row first.
        const int y = top_down ? i : height - 1 - i;
        const unsigned char* row = &bgrx[(size_t)y * width * bytes_per_pixel];
        out.insert(out.end(), row, row + width * bytes_per_pixel);
        out.resize(out.size() + stride - width * bytes_per_pixel, 0);
    }
    return out;
}

Bytes make_palette_bmp(int width, int height, int bits, const Bytes& palette_bgr, const Bytes& indices, int header_size)
{
    const bool core = header_size == 12;
    const int entry_bytes = core ? 3 : 4;
    // Rounds the row's bits up to whole 32-bit words: 10 pixels of 4 bits are 40 bits, so 71 / 32
    // = 2 words, or 8 bytes.
    const int stride = (width * bits + 31) / 32 * 4;
    // Counts the palette entries actually given, so the pixels follow a short palette without a
    // gap: 3 colours after a 12-byte header put them at 14 + 12 + 9 = 35.
    const uint32_t offset = 14 + header_size + (uint32_t)(palette_bgr.size() / 3 * entry_bytes);

    Bytes out = {'B', 'M'};
    put_le32(out, offset + stride * height);
    put_le32(out, 0);
    put_le32(out, offset);
    put_le32(out, header_size);
    if (core)
    {
        // This header has 16-bit width and height and no compression, size or colour count fields.
        put_le16(out, width), put_le16(out, height), put_le16(out, 1), put_le16(out, bits);
    }
    else
    {
        put_le32(out, width), put_le32(out, height), put_le16(out, 1), put_le16(out, bits);
        put_le32(out, 0), put_le32(out, stride * height); // BI_RGB
        put_le32(out, 2835), put_le32(out, 2835), put_le32(out, (uint32_t)(palette_bgr.size() / 3)), put_le32(out, 0);
    }
    for (size_t i = 0; i + 2 < palette_bgr.size(); i += 3)
    {
        out.insert(out.end(), palette_bgr.begin() + i, palette_bgr.begin() + i + 3);
        if (!core)
            out.push_back(0);
    }
    for (int y = height - 1; y >= 0; y--)
    {
        Bytes row(stride, 0);
        for (int x = 0; x < width; x++)
        {
            const int bit = x * bits;
            // The leftmost pixel takes the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
            // 0; at 1 bit, x = 10 goes to byte 1 shifted by 5. Indices are not masked, so each
            // must be below 2^bits or it would spill into its neighbour.
            row[bit / 8] |= (unsigned char)(indices[(size_t)y * width + x] << (8 - bits - bit % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

Bytes make_tga(int width, int height, int bits, const Bytes& bgrx, bool top_down, int alpha_bits)
{
    const int bytes_per_pixel = bits / 8;
    Bytes out = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_le16(out, width);
    put_le16(out, height);
    out.push_back((unsigned char)bits);
    // Bit 5 gives the row order and the low four bits the number of alpha bits; the rows written
    // below must agree with the former.
    out.push_back((unsigned char)((top_down ? 0x20 : 0) | alpha_bits));
    for (int i = 0; i < height; i++)
    {
        const int y = top_down ? i : height - 1 - i;
        const unsigned char* row = &bgrx[(size_t)y * width * bytes_per_pixel];
        out.insert(out.end(), row, row + width * bytes_per_pixel);
    }
    return out;
}

Bytes make_pnm(int width, int height, bool grey, const Bytes& samples)
{
    char header[64];
    // The comment line makes a reader skip it between the magic and the size. One whitespace byte
    // after the maximum ends the header, and the samples start right behind it.
    snprintf(header, sizeof(header), "%s\n# test\n%d %d\n255\n", grey ? "P5" : "P6", width, height);
    Bytes out(header, header + strlen(header));
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

Bytes make_pnm(int width, int height, bool grey, int maxval, const std::vector<int>& samples)
{
    char header[64];
    snprintf(header, sizeof(header), "%s\n%d %d\n%d\n", grey ? "P5" : "P6", width, height, maxval);
    Bytes out(header, header + strlen(header));
    for (int v : samples)
    {
        // The format widens samples to two bytes once the maximum passes 255: 300 is written as 1,
        // 44.
        if (maxval > 255)
            out.push_back((unsigned char)(v >> 8));
        out.push_back((unsigned char)v);
    }
    return out;
}

// LZW with 8-bit codes: a clear code before the table would need 9 bits
// keeps every code one byte wide (minimum code size 7).
static Bytes gif_lzw_bytes(const Bytes& indices)
{
    const unsigned char clear = 128, end = 129;
    Bytes codes;
    for (size_t i = 0; i < indices.size(); i++)
    {
        // After a clear the decoder's next free code is 130 and it adds one entry per index after
        // the first, so 100 indices reach 229 at most, short of the 256 where codes widen. Indices
        // must stay below 128, since 128 and 129 are the clear and end codes.
        if (i % 100 == 0)
            codes.push_back(clear);
        codes.push_back(indices[i]);
    }
    codes.push_back(end);

    Bytes out = {7};
    // Code bytes travel in sub-blocks of at most 255, each after its length, and a zero length
    // ends them: 300 indices make 304 codes, stored as blocks of 255 and 49.
    for (size_t i = 0; i < codes.size(); i += 255)
    {
        const size_t n = std::min<size_t>(255, codes.size() - i);
        out.push_back((unsigned char)n);
        out.insert(out.end(), codes.begin() + i, codes.begin() + i + n);
    }
    out.push_back(0);
    return out;
}

// The signature, the logical screen and its global table of 128 colours
// (zeros past those given).
static Bytes gif_screen(int width, int height, int background, const Bytes& palette_rgb)
{
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    put_le16(out, width);
    put_le16(out, height);
    // The low three bits of 0xF6 declare a table of 2^(6 + 1) = 128 entries, which the palette
    // must fill exactly; hence the resize below, which also cuts a longer one.
    out.insert(out.end(), {0xF6, (unsigned char)background, 0});
    Bytes palette = palette_rgb;
    palette.resize(128 * 3, 0);
    out.insert(out.end(), palette.begin(), palette.end());
    return out;
}

Bytes make_gif(int width, int height, const Bytes& palette_rgb, const std::vector<Bytes>& frames)
{
    Bytes out = gif_screen(width, height, 0, palette_rgb);

    for (const Bytes& frame : frames)
    {
        out.insert(out.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0}); // keep the frame, 0.1 s
        out.push_back(0x2C);
        put_le16(out, 0), put_le16(out, 0);
        put_le16(out, width), put_le16(out, height);
        out.push_back(0);
        Bytes data = gif_lzw_bytes(frame);
        out.insert(out.end(), data.begin(), data.end());
    }
    out.push_back(0x3B);
    return out;
}

// Rows in the order an interlaced GIF stores them: every 8th from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
static std::vector<int> gif_row_order(int height, bool interlaced)
{
    std::vector<int> rows;
    if (!interlaced)
    {
        for (int y = 0; y < height; y++)
            rows.push_back(y);
        return rows;
    }
    // Together the passes visit each row once: for height 10 the order is 0, 8, 4, 2, 6, 1, 3, 5,
    // 7, 9.
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; pass++)
    {
        for (int y = starts[pass]; y < height; y += steps[pass])
            rows.push_back(y);
    }
    return rows;
}

Bytes make_gif_screen(const GifScreenSpec& spec)
{
    Bytes out = gif_screen(spec.screen_width, spec.screen_height, spec.background, spec.palette_rgb);
    const bool transparent = spec.transparent >= 0;
    // The flag bit, not the index, says whether a colour is transparent, so index 0 can be written
    // when there is none.
    out.insert(out.end(), {0x21, 0xF9, 4, (unsigned char)(transparent ? 1 : 0), 0, 0,
                           (unsigned char)(transparent ? spec.transparent : 0), 0});
    out.push_back(0x2C);
    put_le16(out, spec.left), put_le16(out, spec.top);
    put_le16(out, spec.width), put_le16(out, spec.height);
    out.push_back(spec.interlaced ? 0x40 : 0);
    Bytes stored;
    // Rows are rearranged before compression, since the code stream follows stored order; each y
    // still indexes the top-to-bottom input.
    for (int y : gif_row_order(spec.height, spec.interlaced))
        stored.insert(stored.end(), spec.indices.begin() + (size_t)y * spec.width,
                      spec.indices.begin() + (size_t)(y + 1) * spec.width);
    const Bytes data = gif_lzw_bytes(stored);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(0x3B);
    return out;
}

// Packets of up to 128 pixels: a run of equal pixels repeated, the others
// raw, across row ends as the format allows.
static Bytes tga_run_length(const Bytes& stored, size_t pixel_size)
{
    Bytes out;
    const size_t count = stored.size() / pixel_size;
    auto same = [&](size_t a, size_t b) {
        return memcmp(&stored[a * pixel_size], &stored[b * pixel_size], pixel_size) == 0;
    };
    for (size_t i = 0; i < count;)
    {
        size_t run = 1;
        while (i + run < count && run < 128 && same(i, i + run))
            run++;
        if (run >= 2)
        {
            // The high bit marks a run and the low seven hold its length less one, so 200 equal
            // pixels become 0xFF for 128 and 0xC7 for 72, each followed by one pixel.
            out.push_back((unsigned char)(0x80 | (run - 1)));
            out.insert(out.end(), stored.begin() + i * pixel_size, stored.begin() + (i + 1) * pixel_size);
            i += run;
            continue;
        }
        size_t raw = 1;
        // A raw packet stops before a pixel that equals its successor, leaving that pair to start
        // a run. For A B C C it takes two pixels, giving 0x01 A B and then 0x81 C.
        while (i + raw < count && raw < 128 && !(i + raw + 1 < count && same(i + raw, i + raw + 1)))
            raw++;
        out.push_back((unsigned char)(raw - 1));
        out.insert(out.end(), stored.begin() + i * pixel_size, stored.begin() + (i + raw) * pixel_size);
        i += raw;
    }
    return out;
}

Bytes make_tga(const TgaSpec& spec)
{
    const size_t pixel_size = spec.bits / 8;
    const bool mapped = spec.type == TGA_COLOUR_MAPPED;
    const int entries = mapped ? (int)(spec.palette_bgr.size() / 3) : 0;
    // Run-length types are the raw ones plus 8, so true colour goes from 2 to 10.
    Bytes out = {0, (unsigned char)(mapped ? 1 : 0), (unsigned char)(spec.type + (spec.run_length ? 8 : 0))};
    put_le16(out, 0), put_le16(out, entries);
    out.push_back(mapped ? 24 : 0);
    put_le16(out, 0), put_le16(out, 0);
    put_le16(out, spec.width), put_le16(out, spec.height);
    out.push_back((unsigned char)spec.bits);
    const int alpha_bits = spec.type == TGA_TRUE_COLOUR && spec.bits == 32 ? 8 : 0;
    out.push_back((unsigned char)((spec.top_down ? 0x20 : 0) | (spec.right_to_left ? 0x10 : 0) | alpha_bits));
    out.insert(out.end(), spec.palette_bgr.begin(), spec.palette_bgr.end());

    Bytes stored;
    for (int i = 0; i < spec.height; i++)
    {
        // Pixels are put in stored order first, and both descriptor bits set above must match this
        // mapping. With neither set the first pixel stored is the bottom left one.
        const int y = spec.top_down ? i : spec.height - 1 - i;
        for (int k = 0; k < spec.width; k++)
        {
            const int x = spec.right_to_left ? spec.width - 1 - k : k;
            const unsigned char* p = &spec.pixels[((size_t)y * spec.width + x) * pixel_size];
            stored.insert(stored.end(), p, p + pixel_size);
        }
    }
    // Packs the whole picture at once, which is what lets a packet run past the end of a row.
    if (spec.run_length)
        stored = tga_run_length(stored, pixel_size);
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}
