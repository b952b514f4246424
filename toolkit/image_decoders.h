// The decoders and encoders behind image_codec.h, one format family per
// source file. Every decoder has the same signature: it reads a whole file
// held in memory and returns a malloc'ed, tightly packed B, G, R (, A) buffer,
// or null; it prints nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// keep_alpha: give 4 channels when the file's own pixel format is 8-bit
// colour with alpha; otherwise, and always without keep_alpha, 3.
typedef unsigned char* (*image_decoder)(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);

unsigned char* decode_png(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);
unsigned char* decode_jpeg(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);
// Through stb_image: BMP, GIF (first frame), TGA, each only a file that
// find_image_decoder picks it for. A palette BMP's pixel whose index lies past the
// palette its file holds is black. A GIF's screen outside its first frame
// has the background colour where the background index is above 0, black
// otherwise; the frame's transparent pixels are black. A TGA's pixels are
// laid out in the order its descriptor names (bits 4 and 5).
unsigned char* decode_bmp(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);
unsigned char* decode_gif(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);
unsigned char* decode_tga(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);
// What decode_bmp, decode_gif and decode_tga make of the file through
// stb_image, B, G, R (, A) in c channels (3 or 4), without the checks of
// their own: null when stb_image fails or reads past the file's end.
unsigned char* decode_through_stb(const unsigned char* data, size_t size, int c, int* width, int* height, int* channels);

// Binary PNM (P5, P6), maximum 1..65535: each sample scaled from 0..maximum
// to 0..255 to the nearest, one above the maximum to 255; 2 bytes a sample,
// big-endian, above a maximum of 255.
unsigned char* decode_pnm(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);

// The frame header of a JPEG as decode_jpeg reads it, before it makes the
// picture: read(context, buffer, n) gives the file's next bytes (0 at its
// end). False when the decoder would fail first.
bool read_jpeg_frame_header(size_t (*read)(void* context, unsigned char* buffer, size_t n), void* context,
                            int* width, int* height, int* components);

// A binary PNM's header as decode_pnm reads it: the magic, width, height and
// maximum as decimal numbers after white space and # comments, then one white
// space byte (the line end of a comment right after the maximum is that
// byte). False when decode_pnm would refuse it by its header alone: a
// side of 0 or above 2^24, a maximum outside 1..65535.
struct PnmHeader
{
    int width;
    int height;
    int channels; // 1 grey (P5), 3 RGB (P6)
    int maxval;
    uint64_t data_offset; // where the samples start
    uint64_t data_bytes;  // the samples' bytes
};
bool read_pnm_header(size_t (*read)(void* context, unsigned char* buffer, size_t n), void* context, PnmHeader* header);

// Whether decode_pnm makes the picture of a file of file_bytes with this
// header: one it hands out, all of whose samples the file holds.
bool pnm_file_decodes(const PnmHeader& header, uint64_t file_bytes);

// The fewest bytes a BMP, TGA or binary PNM file holds when all the pixel
// data its headers declare is there, as decode_bmp, decode_tga and
// decode_pnm read it: these formats store their pixels as they are (a
// run-length TGA's packets count at their largest, 128 pixels in a byte and
// one pixel), so that a shorter file is refused before its picture is made.
// read as for read_jpeg_frame_header, from the file's start. 0 for any other
// decoder, and where the headers say too little to tell; UINT64_MAX for a
// palette BMP whose pixel offset leaves stb_image no palette entry, whose
// pixels it would read from elsewhere.
uint64_t least_file_bytes(image_decoder decoder, size_t (*read)(void* context, unsigned char* buffer, size_t n),
                          void* context);

// A file held in memory, read from its start by read_memory_stream, which
// has the form of the read functions above.
struct MemoryStream
{
    const unsigned char* data;
    size_t size;
    size_t pos;
};
size_t read_memory_stream(void* context, unsigned char* buffer, size_t n);

// Picks the decoder by the file's first bytes; never null (a reader that
// always fails stands for formats nobody reads).
image_decoder find_image_decoder(const unsigned char* data, size_t size);

// The largest image any decoder hands out: each side up to 2^24 pixels and
// the whole buffer within INT_MAX bytes, so that later int arithmetic on
// width x height x channels cannot overflow.
bool image_size_acceptable(int width, int height, int channels);

// Pixels to encode: width x height of channels bytes, rows packed.
struct PixelView
{
    int width;
    int height;
    int channels;
    const unsigned char* data;
};

// Lossless PNG, 8-bit BGR (3 channels) or BGRA (4), at zlib level 0..9
// with the row filters of a libpng PNG_FILTER_* mask.
bool write_png(FILE* fp, const PixelView& image, int compression_level, int filters);

// JPEG, quality 100, 4:4:4. Rows are width x channels bytes apart and the
// first width x 3 bytes of each are read as B, G, R pixels.
bool write_jpeg(FILE* fp, const PixelView& image);

// What the programs' savers write PNG with. Measured with bench_image_codec:
// libpng's adaptive filter choice costs more than zlib itself; zlib level 1
// with the Up filter encodes smooth pictures about 2.5x faster than level 1
// with all filters, and about as small, and noisy ones a little faster and
// 3% larger; level 6 gives files a third smaller at a third of the speed.
enum
{
    png_compression_level = 1,
    png_filters = 0x20, // PNG_FILTER_UP
};
