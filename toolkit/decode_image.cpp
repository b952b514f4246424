#include "decode_image.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <webp/decode.h>

#include "image_codec.h"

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
    const uint64_t bytes = (uint64_t)width * height * channels;
    if (width <= 0 || height <= 0 || bytes > SIZE_MAX / 2)
        return 0;

    unsigned char* pixels = (unsigned char*)malloc((size_t)bytes);
    if (!pixels)
        return 0;

    config.output.colorspace = channels == 4 ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels;
    config.output.u.RGBA.stride = width * channels;
    config.output.u.RGBA.size = (size_t)bytes;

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

unsigned char* decode_image_file(const std::wstring& path, int* w, int* h, int* c, bool keep_alpha,
                                 size_t max_file_bytes)
{
    unsigned char* data = 0;
    size_t length = 0;
    if (!read_file_bytes(path, max_file_bytes, &data, &length))
        return 0;

    // WebP first; everything else goes to the image codec, from the bytes
    // already in memory
    unsigned char* pixels = decode_webp(data, length, keep_alpha, w, h, c);
    if (!pixels)
        pixels = wic_decode_image_buffer(data, length, keep_alpha, w, h, c);
    free(data);
    return pixels;
}
