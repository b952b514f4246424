#include "decode_image.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <webp/decode.h>

#include "image_codec.h"
#include "image_decoders.h"

static unsigned char* decode_webp(const unsigned char* data, size_t length, bool keep_alpha, int* w, int* h, int* c)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return 0;
    if (WebPGetFeatures(data, length, &config.input) != VP8_STATUS_OK)
        return 0;

    const int width = config.input.width;
    const int height = config.input.height;
    const int channels = keep_alpha && config.input.has_alpha ? 4 : 3;
    // the canvas its header declares, refused as every decoder refuses a
    // picture past the size limit before anything is allocated for it
    if (!image_size_acceptable(width, height, channels))
        return 0;

    const size_t bytes = (size_t)width * height * channels;
    unsigned char* pixels = (unsigned char*)malloc(bytes);
    if (!pixels)
        return 0;

    config.output.colorspace = channels == 4 ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels;
    config.output.u.RGBA.stride = width * channels;
    config.output.u.RGBA.size = bytes;

    if (WebPDecode(data, length, &config) != VP8_STATUS_OK)
    {
        WebPFreeDecBuffer(&config.output);
        free(pixels);
        return 0;
    }
    WebPFreeDecBuffer(&config.output);

    *w = width;
    *h = height;
    *c = channels;
    return pixels;
}

// What each decoder takes at its peak for a w x h picture (the BGR picture
// it makes included): so much per pixel, per pixel of a row and in all.
// Measured with bench_codec_memory over the variants of each format, with
// room to spare.
struct DecoderFigures
{
    double per_pixel;
    double per_column;
    double fixed;
};

static DecoderFigures decoder_figures(const ImageHeader& header)
{
    switch (header.format)
    {
    case IMAGE_FORMAT_WEBP:
        // lossless: the picture as 32-bit pixels; lossy with alpha: the
        // alpha plane twice
        return {8, 256, 1 << 20};
    case IMAGE_FORMAT_PNG:
        return {3.5, 64, 1 << 20};
    case IMAGE_FORMAT_JPEG:
        // a progressive or multi-scan file keeps every coefficient: 2 bytes
        // a sample of each component
        return {3.5 + 2.5 * std::max(header.components, 1), 256, 1 << 20};
    case IMAGE_FORMAT_BMP:
        return {3.5, 16, 1 << 20};
    // stb_image makes the picture in the file's own layout, then converts it:
    // GIF's canvas, background and history; TGA with alpha
    case IMAGE_FORMAT_GIF:
        return {12.5, 16, 1 << 20};
    case IMAGE_FORMAT_TGA:
        return {8, 16, 1 << 20};
    // the picture alone, and a table of 64 KiB for 16-bit samples
    case IMAGE_FORMAT_PNM:
        return {3, 16, 1 << 20};
    default:
        return {0, 0, 0};
    }
}

static double decoder_bytes(const ImageHeader& header)
{
    const DecoderFigures f = decoder_figures(header);
    return f.per_pixel * header.width * header.height + f.per_column * header.width + f.fixed;
}

double decoding_bytes(uint64_t length, const ImageHeaders& headers)
{
    // a file longer than any read is refused by its length alone
    if (length > MAX_INPUT_FILE_BYTES)
        return 0;
    // the file's bytes and one more, while one decoder after the other tries
    return (double)length + 1 + std::max(decoder_bytes(headers.webp), decoder_bytes(headers.other));
}

double decoding_bytes(const ImageFileInfo& info)
{
    return info.known ? decoding_bytes(info.length, info.headers) : HUGE_VAL;
}

unsigned char* decode_image_file(const std::wstring& path, int* w, int* h, int* c, bool keep_alpha,
                                 size_t max_file_bytes, double most_bytes)
{
    unsigned char* data = 0;
    size_t length = 0;
    if (!read_file_bytes(path, max_file_bytes, &data, &length))
        return 0;

    if (most_bytes < HUGE_VAL && decoding_bytes(length, read_image_headers(data, length)) > most_bytes)
    {
        free(data);
        return 0;
    }

    // WebP first; everything else goes to the image codec, from the bytes
    // already in memory
    unsigned char* pixels = decode_webp(data, length, keep_alpha, w, h, c);
    if (!pixels)
        pixels = wic_decode_image_buffer(data, length, keep_alpha, w, h, c);
    free(data);
    return pixels;
}
