#include "encode_image.h"

#include <stdint.h>
#include <stdio.h>

#include <webp/encode.h>

#include "image_codec.h"
#include "replace_file.h"

struct EncodedBytes
{
    const uint8_t* data;
    size_t size;
};

static bool write_encoded(FILE* fp, const void* context)
{
    const EncodedBytes* bytes = (const EncodedBytes*)context;
    return fwrite(bytes->data, 1, bytes->size, fp) == bytes->size;
}

static int encode_webp(const std::wstring& path, int w, int h, int c, const void* pixels, float quality)
{
    const uint8_t* px = (const uint8_t*)pixels;
    uint8_t* encoded = 0;
    size_t size = 0;
    if (quality >= 100.f)
    {
        if (c == 3)
            size = WebPEncodeLosslessBGR(px, w, h, w * c, &encoded);
        else if (c == 4)
            size = WebPEncodeLosslessBGRA(px, w, h, w * c, &encoded);
    }
    else
    {
        if (c == 3)
            size = WebPEncodeBGR(px, w, h, w * c, quality, &encoded);
        else if (c == 4)
            size = WebPEncodeBGRA(px, w, h, w * c, quality, &encoded);
    }

    EncodedBytes bytes = {encoded, size};
    int ok = size > 0 ? replace_file(path, write_encoded, &bytes) : 0;
    WebPFree(encoded);
    return ok;
}

int encode_image_file(const std::wstring& path, const std::wstring& ext, int w, int h, int c, const void* pixels,
                      float quality)
{
    if (ext == L"webp" || ext == L"WEBP")
        return encode_webp(path, w, h, c, pixels, quality);
    if (ext == L"png" || ext == L"PNG")
        return wic_encode_image(path, w, h, c, pixels);
    if (ext == L"jpg" || ext == L"JPG" || ext == L"jpeg" || ext == L"JPEG")
        return wic_encode_jpeg_image(path, w, h, c, pixels);
    return 0;
}

double encoding_bytes(const std::wstring& ext, int w, int h)
{
    const double pixels = (double)w * h;
    // libwebp's lossless encoder keeps the picture as 32-bit pixels and a
    // symbol for each (a noisy picture has one each), up to a few thousand
    // histograms, and the encoded bytes; its lossy one YUV planes. Lossless
    // is the larger.
    if (ext == L"webp" || ext == L"WEBP")
        return 40.0 * pixels + 16 * (1 << 20);
    // libpng and libjpeg work row by row: the row pointers, a few rows,
    // zlib's state
    return 32.0 * ((double)w + h) + (1 << 20);
}
