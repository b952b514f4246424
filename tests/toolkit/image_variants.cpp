/*
 * Supplies two fixed tables of cases: image files to decode, and pictures to encode with their
 * settings. Each entry holds a plain function that builds its data at whatever size the caller
 * asks for, so nothing is generated until an entry is used. The helpers choose pixel data that is
 * valid for the format, then pass it to the fixture builders or to libwebp. Fixed seeds make a
 * case come out with the same pixels each time.
 */
#include "image_variants.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

static Bytes png_of(int w, int h, int color_type, int bit_depth, bool interlaced)
{
    PngSpec spec = {w, h, color_type, bit_depth, interlaced, Bytes(), Bytes(), Bytes()};
    const size_t rowbytes = ((size_t)w * png_channels(color_type) * bit_depth + 7) / 8;
    // Fills the packed rows as raw bytes, one channel of rowbytes columns, so the same call serves
    // every bit depth: 10 pixels of 1-bit grey need 2 columns.
    spec.samples = test_pixels((int)rowbytes, h, 1);
    if (color_type == PNG_COLOR_TYPE_PALETTE)
    {
        // All 256 entries are given because the random 8-bit indices can take any value. Seeds
        // other than the default keep the palette and its alpha from repeating the index sequence.
        spec.palette = test_pixels(256, 1, 3, 7);
        spec.transparency = test_pixels(256, 1, 1, 8);
    }
    return make_png(spec);
}

static Bytes webp_of(int w, int h, bool alpha, bool lossless)
{
    const int c = alpha ? 4 : 3;
    const Bytes px = test_pixels(w, h, c);
    uint8_t* out = 0;
    size_t size = 0;
    // The BGR entry points take a stride in bytes, here w * c as the rows are packed. They return
    // 0 on failure, which leads to an empty file.
    if (lossless)
        size = alpha ? WebPEncodeLosslessBGRA(px.data(), w, h, w * c, &out) : WebPEncodeLosslessBGR(px.data(), w, h, w * c, &out);
    else
        size = alpha ? WebPEncodeBGRA(px.data(), w, h, w * c, 90, &out) : WebPEncodeBGR(px.data(), w, h, w * c, 90, &out);
    Bytes file(out, out + size);
    // The buffer was allocated by libwebp and has to go back through its own free function, after
    // the copy.
    WebPFree(out);
    return file;
}

static Bytes pnm16_of(int w, int h, bool grey)
{
    char header[64];
    snprintf(header, sizeof(header), "%s\n%d %d\n65535\n", grey ? "P5" : "P6", w, h);
    Bytes file(header, header + strlen(header));
    // Two bytes per sample are requested as extra channels, 2 for grey and 6 for RGB. With a
    // maximum of 65535 any byte pair is a valid sample, so the noise needs no conversion.
    const Bytes samples = test_pixels(w, h, grey ? 2 : 6);
    file.insert(file.end(), samples.begin(), samples.end());
    return file;
}

static Bytes palette_bmp_of(int w, int h)
{
    return make_palette_bmp(w, h, 8, test_pixels(256, 1, 3, 3), test_pixels(w, h, 1));
}

static Bytes gif_of(int w, int h)
{
    Bytes indices = test_pixels(w, h, 1);
    for (unsigned char& i : indices)
        i &= 127;
    return make_gif(w, h, test_pixels(128, 1, 3), {indices});
}

// A frame of half the screen in its middle, the rest the background colour.
static Bytes gif_on_background_of(int w, int h)
{
    GifScreenSpec spec;
    spec.screen_width = w, spec.screen_height = h;
    spec.palette_rgb = test_pixels(128, 1, 3);
    spec.background = 5;
    // The lower bound of 1 keeps the frame from vanishing on tiny screens: width 10 gives left 2
    // and width 5, width 1 gives left 0 and width 1.
    spec.left = w / 4, spec.top = h / 4, spec.width = std::max(w / 2, 1), spec.height = std::max(h / 2, 1);
    spec.interlaced = false;
    spec.transparent = -1;
    spec.indices = test_pixels(spec.width, spec.height, 1);
    for (unsigned char& i : spec.indices)
        i &= 127;
    return make_gif_screen(spec);
}

static Bytes tga_right_to_left_of(int w, int h)
{
    // The three flags are run_length, right_to_left and top_down, so this file is raw and starts
    // with the bottom right pixel.
    return make_tga(TgaSpec{w, h, TGA_TRUE_COLOUR, 24, false, true, false, Bytes(), test_pixels(w, h, 3)});
}

const std::vector<ImageVariant>& image_variants()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The lambdas capture nothing, which is what allows them to convert to the plain
    // function pointers of ImageVariant.
    static const std::vector<ImageVariant> variants = {
        {"png rgb8", [](int w, int h) { return png_of(w, h, PNG_COLOR_TYPE_RGB, 8, false); }},
        {"png rgba8", [](int w, int h) { return png_of(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, false); }},
        {"png rgba16", [](int w, int h) { return png_of(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 16, false); }},
        {"png rgb16 interlaced", [](int w, int h) { return png_of(w, h, PNG_COLOR_TYPE_RGB, 16, true); }},
        {"png palette", [](int w, int h) { return png_of(w, h, PNG_COLOR_TYPE_PALETTE, 8, false); }},
        {"png grey1", [](int w, int h) { return png_of(w, h, PNG_COLOR_TYPE_GRAY, 1, false); }},
        {"jpeg ycc", [](int w, int h) { return make_jpeg(w, h, JCS_RGB, smooth_pixels(w, h), 90); }},
        {"jpeg ycc progressive", [](int w, int h) { return make_jpeg(w, h, JCS_RGB, smooth_pixels(w, h), 90, true); }},
        {"jpeg grey progressive",
         [](int w, int h) { return make_jpeg(w, h, JCS_GRAYSCALE, test_pixels(w, h, 1), 90, true); }},
        {"jpeg cmyk progressive", [](int w, int h) { return make_jpeg(w, h, JCS_CMYK, test_pixels(w, h, 4), 90, true); }},
        {"webp lossy", [](int w, int h) { return webp_of(w, h, false, false); }},
        {"webp lossy alpha", [](int w, int h) { return webp_of(w, h, true, false); }},
        {"webp lossless", [](int w, int h) { return webp_of(w, h, false, true); }},
        {"webp lossless alpha", [](int w, int h) { return webp_of(w, h, true, true); }},
        {"bmp 24", [](int w, int h) { return make_bmp(w, h, 24, test_pixels(w, h, 3), false); }},
        {"bmp 32 alpha", [](int w, int h) { return make_bmp(w, h, 32, test_pixels(w, h, 4), true); }},
        {"bmp 24 top down", [](int w, int h) { return make_bmp(w, h, 24, test_pixels(w, h, 3), false, true); }},
        {"bmp 8 palette", palette_bmp_of},
        {"gif", gif_of},
        {"gif on a background", gif_on_background_of},
        {"tga 24", [](int w, int h) { return make_tga(w, h, 24, test_pixels(w, h, 3), false, 0); }},
        {"tga 32", [](int w, int h) { return make_tga(w, h, 32, test_pixels(w, h, 4), true, 8); }},
        {"tga 24 right to left", tga_right_to_left_of},
        {"pnm grey", [](int w, int h) { return make_pnm(w, h, true, test_pixels(w, h, 1)); }},
        {"pnm rgb", [](int w, int h) { return make_pnm(w, h, false, test_pixels(w, h, 3)); }},
        {"pnm rgb16", [](int w, int h) { return pnm16_of(w, h, false); }},
        {"pnm grey16", [](int w, int h) { return pnm16_of(w, h, true); }},
    };
    return variants;
}

// Wraps test_pixels to fit the two-argument pointer in EncodeVariant: default arguments are not
// part of a function's type, so test_pixels itself could not be stored there.
static Bytes noise_bgr(int w, int h)
{
    return test_pixels(w, h, 3);
}

const std::vector<EncodeVariant>& encode_variants()
{
    // Noise hardly compresses and smooth ramps compress well, so pairing them shows an encoder
    // near both ends of its output size.
    static const std::vector<EncodeVariant> variants = {
        {"png noise", "png", 100, noise_bgr},
        {"png smooth", "png", 100, smooth_pixels},
        {"jpeg noise", "jpg", 100, noise_bgr},
        {"webp lossless noise", "webp", 100, noise_bgr},
        {"webp lossless smooth", "webp", 100, smooth_pixels},
        {"webp lossy noise", "webp", 90, noise_bgr},
        {"webp lossy smooth", "webp", 50, smooth_pixels},
    };
    return variants;
}
