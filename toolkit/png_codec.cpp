// PNG through libpng. libpng reports errors by longjmp, so the functions that
// call setjmp keep no C++ objects with destructors alive across the calls.
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>

#include "image_decoders.h"

// The input of a decode as libpng's read callback sees it. pos never passes size, which keeps size
// - pos from wrapping below zero.
struct PngMemoryReader
{
    const unsigned char* data;
    size_t size;
    size_t pos;
};

static void png_read_from_memory(png_structp png, png_bytep out, png_size_t length)
{
    PngMemoryReader* reader = (PngMemoryReader*)png_get_io_ptr(png);
    // Comparing with what is left avoids a pos + length that could overflow. png_error does not
    // return, so the copy is never reached with too few bytes.
    if (length > reader->size - reader->pos)
        png_error(png, "truncated");
    memcpy(out, reader->data + reader->pos, length);
    reader->pos += length;
}

// silent handlers: the callers word every failure themselves
static void png_fail(png_structp png, png_const_charp /*message*/)
{
    // Lands in the setjmp branch of decode_png or write_png, which frees what was allocated so
    // far. libpng requires that an error handler does not return.
    png_longjmp(png, 1);
}

static void png_ignore_warning(png_structp /*png*/, png_const_charp /*message*/)
{
}

// Transforms every pixel format to 8-bit B, G, R, keeping alpha only for
// 8-bit RGBA when asked. Returns the channel count of the rows read.
static int set_bgr_transforms(png_structp png, png_infop info, bool keep_alpha)
{
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    // A 16-bit RGBA image loses its alpha even when keep_alpha is set, and so comes out with 3
    // channels.
    const bool with_alpha = keep_alpha && color_type == PNG_COLOR_TYPE_RGB_ALPHA && bit_depth == 8;

    if (color_type == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (bit_depth == 16)
        png_set_scale_16(png); // rounds to the nearest 8-bit value
    if (!with_alpha)
        png_set_strip_alpha(png); // also drops what tRNS would expand to
    png_set_bgr(png);
    png_set_interlace_handling(png);
    return with_alpha ? 4 : 3;
}

unsigned char* decode_png(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    PngMemoryReader reader = {data, size, 0};
    // These change after setjmp, and without volatile their values would be indeterminate after
    // the jump back. Starting at NULL lets the error branch free them however early the failure
    // came.
    unsigned char* volatile pixels = NULL;
    png_bytep* volatile rows = NULL;
    png_infop volatile info = NULL;

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, png_fail, png_ignore_warning);
    if (!png)
        return NULL;

    if (setjmp(png_jmpbuf(png)))
    {
        // A plain copy, because the destroy function takes the address of a non-volatile pointer.
        png_infop info_to_free = info;
        free(rows);
        free(pixels);
        png_destroy_read_struct(&png, &info_to_free, NULL);
        return NULL;
    }

    info = png_create_info_struct(png);
    if (!info)
        png_error(png, "no memory");

    png_set_read_fn(png, &reader, png_read_from_memory);
    png_read_info(png, info);

    const int w = (int)png_get_image_width(png, info);
    const int h = (int)png_get_image_height(png, info);
    const int c = set_bgr_transforms(png, info, keep_alpha);
    // Makes png_get_rowbytes report the row size after the transforms, which the check below
    // relies on.
    png_read_update_info(png, info);
    // Rows are laid out w * c bytes apart, so a longer row would run into the next one, or past
    // the buffer at the last. For w = 100 and c = 3, libpng must report exactly 300.
    if (!image_size_acceptable(w, h, c) || png_get_rowbytes(png, info) != (size_t)w * c)
        png_error(png, "unexpected size");

    pixels = (unsigned char*)malloc((size_t)w * h * c);
    rows = (png_bytep*)malloc(sizeof(png_bytep) * h);
    if (!pixels || !rows)
        png_error(png, "no memory");
    for (int y = 0; y < h; y++)
        rows[y] = pixels + (size_t)y * w * c;

    png_read_image(png, rows);

    png_infop info_to_free = info;
    free(rows);
    png_destroy_read_struct(&png, &info_to_free, NULL);
    *width = w;
    *height = h;
    *channels = c;
    // The pixels come from malloc and now belong to the caller.
    return pixels;
}

// Expects rows packed without padding, in B, G, R order with an optional alpha byte. On failure fp
// stays open and may already hold part of a file.
bool write_png(FILE* fp, const PixelView& image, int compression_level, int filters)
{
    const int w = image.width;
    const int h = image.height;
    const int c = image.channels;
    if (w <= 0 || h <= 0 || (c != 3 && c != 4))
        return false;

    png_bytep* volatile rows = NULL;
    png_infop volatile info = NULL;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, png_fail, png_ignore_warning);
    if (!png)
        return false;

    if (setjmp(png_jmpbuf(png)))
    {
        png_infop info_to_free = info;
        free(rows);
        png_destroy_write_struct(&png, &info_to_free);
        return false;
    }

    info = png_create_info_struct(png);
    rows = (png_bytep*)malloc(sizeof(png_bytep) * h);
    if (!info || !rows)
        png_error(png, "no memory");
    // The entries point into the caller's pixels, so only the array itself is freed.
    for (int y = 0; y < h; y++)
        rows[y] = (png_bytep)(image.data + (size_t)y * w * c);

    png_init_io(png, fp);
    png_set_compression_level(png, compression_level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_IHDR(png, info, w, h, 8, c == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // PNG stores R, G, B, so libpng swaps the bytes of each row while writing.
    png_set_bgr(png);
    png_write_image(png, rows);
    png_write_end(png, info);

    png_infop info_to_free = info;
    free(rows);
    png_destroy_write_struct(&png, &info_to_free);
    return true;
}
