// Small image files made byte by byte or with the reference libraries, so
// that the decoder is checked against files it did not write itself.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

// A deterministic test picture: channels bytes per pixel, rows packed, with
// distinct values in every channel (alpha too) so that swaps show.
Bytes test_pixels(int width, int height, int channels, uint32_t seed = 1);

// A smooth picture for lossy round trips.
Bytes smooth_pixels(int width, int height);

// PNG through libpng from samples in the PNG's own channel order (grey,
// grey+alpha, RGB, RGBA or palette indices), bit depth 1..16 with 16-bit
// samples big-endian as PNG stores them.
struct PngSpec
{
    int width;
    int height;
    int color_type; // PNG_COLOR_TYPE_*
    int bit_depth;
    bool interlaced;
    Bytes samples;         // packed rows in the file's own layout
    Bytes palette;         // RGB triples for palette images
    Bytes transparency;    // tRNS alpha per palette entry
};
Bytes make_png(const PngSpec& spec);

// Samples per pixel of a PNG colour type (palette and grey: 1).
int png_channels(int color_type);

// PNG chunks by hand: signature, an IHDR of any size, IEND.
Bytes make_png_header_only(uint32_t width, uint32_t height);

// JPEG through libjpeg from samples in the given colour space
// (JCS_GRAYSCALE 1, JCS_RGB 3, JCS_CMYK 4 components); Adobe marker written
// for CMYK as Adobe software does (inverted values). progressive writes the
// scans of a progressive file, which a decoder must keep whole.
Bytes make_jpeg(int width, int height, int color_space, const Bytes& samples, int quality = 100,
                bool progressive = false);

// Uncompressed BMP, bottom-up (or top_down, its height negative), from
// BGR(A) pixels. bits 24 or 32; for 32 bits with_alpha_mask writes a
// BITMAPV4HEADER with BI_BITFIELDS and an alpha mask, else a plain
// BITMAPINFOHEADER with BI_RGB.
Bytes make_bmp(int width, int height, int bits, const Bytes& bgrx, bool with_alpha_mask, bool top_down = false);

// Uncompressed palette BMP, bottom-up, of 1, 4 or 8 bits a pixel from one
// index a pixel (rows padded to 4 bytes), its palette the B, G, R triples
// given, however few, right before the pixels: after a 40-byte
// BITMAPINFOHEADER in entries of 4 bytes, or after a 12-byte
// BITMAPCOREHEADER in entries of 3.
Bytes make_palette_bmp(int width, int height, int bits, const Bytes& palette_bgr, const Bytes& indices,
                       int header_size = 40);

// Uncompressed true-colour TGA from BGR(A) pixels, 24 or 32 bits; top_down
// sets the origin bit, alpha_bits goes in the descriptor.
Bytes make_tga(int width, int height, int bits, const Bytes& bgrx, bool top_down, int alpha_bits);

// Binary PNM: P6 from RGB samples, or P5 from grey samples.
Bytes make_pnm(int width, int height, bool grey, const Bytes& samples);

// The same at any maximum, 2 bytes a sample (big-endian) above 255.
Bytes make_pnm(int width, int height, bool grey, int maxval, const std::vector<int>& samples);

// GIF89a with a 128-entry global palette and one frame per entry of
// frames (palette indices below 128, width x height each).
Bytes make_gif(int width, int height, const Bytes& palette_rgb, const std::vector<Bytes>& frames);

// A GIF89a whose first frame need not cover its logical screen: a global
// palette of 128 colours (RGB triples, zeros past those given), the
// background index, and one frame of palette indices below 128, rows top to
// bottom, stored interlaced or not, with a transparent index or none (-1).
struct GifScreenSpec
{
    int screen_width;
    int screen_height;
    Bytes palette_rgb;
    int background;
    int left, top, width, height; // the frame
    bool interlaced;
    int transparent;
    Bytes indices;
};
Bytes make_gif_screen(const GifScreenSpec& spec);

// A TGA of any type the decoders read, raw or run-length, from pixels of
// the picture laid out left to right, top to bottom (B, G, R (, A) true
// colour of 24 or 32 bits, grey or palette indices of 8), stored in the
// order of its descriptor's bits 4 (right to left) and 5 (top to bottom).
// A colour-mapped file has a palette of 24-bit B, G, R entries.
enum TgaType
{
    TGA_COLOUR_MAPPED = 1,
    TGA_TRUE_COLOUR = 2,
    TGA_GREY = 3,
};
struct TgaSpec
{
    int width;
    int height;
    TgaType type;
    int bits; // a pixel's
    bool run_length;
    bool right_to_left;
    bool top_down;
    Bytes palette_bgr;
    Bytes pixels;
};
Bytes make_tga(const TgaSpec& spec);
