// PNG encode and decode speed and size per zlib level, and JPEG speed, on
// synthetic pictures of the kind the upscaler writes; decode speed of the
// BMP, GIF, TGA and PNM variants the tests use.
//
//   bench_image_codec [width height [loops]]     default 1920 1080 5
//
// MB/s counts raw pixel bytes (width x height x channels) per second; each
// figure is the best of the loops after one warm-up run.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "image_codec.h"
#include "image_decoders.h"
#include "image_variants.h"
#include "unicode.h"

// Flat areas with soft gradients and sharp edges, like upscaled artwork.
static Bytes artwork_pixels(int w, int h, int channels)
{
    Bytes p((size_t)w * h * channels);
    for (int y = 0; y < h; y++)
    {
        for (int x = 0; x < w; x++)
        {
            unsigned char* px = &p[((size_t)y * w + x) * channels];
            // Blocks of 160x120 pixels run through five tones along the diagonals: x=320, y=120
            // gives (2 + 1) % 5 = 3.
            const int cell = ((x / 160) + (y / 120)) % 5;
            // Dividing the squared distance from the centre by 4000 makes bands of equal area, one
            // in seven dark: a disc of radius 63, then a ring from about 167 to 179 pixels, each
            // further ring thinner.
            const bool ring = ((x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2)) / 4000 % 7 == 0;
            // With cell at most 4, the three formulas stay between 0 and 239, so the casts to
            // unsigned char never wrap.
            px[0] = (unsigned char)(ring ? 20 : 40 * cell + x * 30 / w);
            px[1] = (unsigned char)(ring ? 20 : 200 - 30 * cell + y * 40 / h);
            px[2] = (unsigned char)(ring ? 30 : 90 + 25 * cell);
            if (channels == 4)
                px[3] = (unsigned char)(x < w / 2 ? 255 : 128);
        }
    }
    return p;
}

// A photograph-like picture: gradients plus sensor-like noise.
static Bytes photo_pixels(int w, int h, int channels)
{
    Bytes p((size_t)w * h * channels);
    // A fixed seed gives the same noise in each run, which keeps file sizes comparable between
    // runs.
    uint32_t state = 7;
    for (size_t i = 0; i < p.size(); i++)
    {
        // Linear congruential step modulo 2^32. Its low bits repeat after short periods, so the
        // noise below is taken from the top four.
        state = state * 1664525u + 1013904223u;
        const size_t pixel = i / channels;
        const int x = (int)(pixel % w), y = (int)(pixel / w);
        // Alpha starts at 255; a colour sample can reach 159 + 79 + 20 = 258 before noise.
        const int base = (int)(i % channels) == 3 ? 255 : (x * 160 / w + y * 80 / h + (int)(i % channels) * 10);
        // The noise runs from -8 to 7, so the clamp is needed at both ends: without it a bright
        // 258 + 7 would wrap to 9. Alpha ends up between 247 and 255.
        p[i] = (unsigned char)std::min(255, std::max(0, base + (int)(state >> 28) - 8));
    }
    return p;
}

template <class F>
static double best_seconds(int loops, F run)
{
    // Callers rely on run being repeatable, as it is called loops + 1 times in all. For the
    // encoders, each call overwrites the same file.
    run(); // warm-up
    double best = 1e30;
    for (int i = 0; i < loops; i++)
    {
        auto t0 = std::chrono::steady_clock::now();
        run();
        // The minimum is kept because other load on the machine can only lengthen a run.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

static long file_size(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return -1;
    fseek(fp, 0, SEEK_END);
    long size = ftell(fp);
    fclose(fp);
    return size;
}

static Bytes read_file(const std::string& path)
{
    Bytes data(file_size(path));
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp)
    {
        // A short read yields an empty buffer rather than a partly filled one.
        if (fread(data.data(), 1, data.size(), fp) != data.size())
            data.clear();
        fclose(fp);
    }
    return data;
}

struct PngSetting
{
    // The level and the filter mask go to write_png as they are; filter_name is only the label
    // printed in the table.
    int level;
    int filters;
    const char* filter_name;
};

static bool write_png_to_file(const std::string& path, const PixelView& image, const PngSetting& setting)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = write_png(fp, image, setting.level, setting.filters);
    // fclose is evaluated first so that the file is closed even when the encoder failed. Its
    // result counts too, since buffered bytes may reach the disk only at this point.
    return fclose(fp) == 0 && ok;
}

int main(int argc, char** argv)
{
    // Width and height are taken as a pair; a single argument is ignored and both defaults stay.
    const int w = argc > 2 ? atoi(argv[1]) : 1920;
    const int h = argc > 2 ? atoi(argv[2]) : 1080;
    const int loops = argc > 3 ? atoi(argv[3]) : 5;
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/bench-codec-XXXXXX";
    // mkdtemp comes last in the condition so that bad arguments leave no directory behind. atoi
    // turns text that is no number into 0, which ends here as well.
    if (w <= 0 || h <= 0 || loops <= 0 || !mkdtemp(dir_template))
    {
        fprintf(stderr, "usage: bench_image_codec [width height [loops]]\n");
        return 1;
    }
    const std::string dir = dir_template;
    const std::string png_path = dir + "/out.png";
    const std::string jpg_path = dir + "/out.jpg";

    printf("image %dx%d, best of %d loops\n\n", w, h, loops);
    const PngSetting settings[] = {
        {0, 0xf8, "all"}, {1, 0xf8, "all"}, {2, 0xf8, "all"}, {3, 0xf8, "all"}, {6, 0xf8, "all"}, {9, 0xf8, "all"},
        {1, 0x08, "none"}, {1, 0x10, "sub"}, {1, 0x20, "up"}, {1, 0x80, "paeth"}, {3, 0x10, "sub"}, {6, 0x10, "sub"}};
    printf("| picture | channels | PNG level | filters | encode MB/s | decode MB/s | size KiB | ratio |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    const char* pictures[] = {"artwork", "photo"};
    for (const char* picture : pictures)
    {
        for (int channels : {3, 4})
        {
            const Bytes pixels = std::string(picture) == "artwork" ? artwork_pixels(w, h, channels) : photo_pixels(w, h, channels);
            const PixelView image = {w, h, channels, pixels.data()};
            // Megabytes are decimal: 1920 x 1080 x 3 channels is 6,220,800 bytes, or 6.22 MB.
            const double mb = (double)pixels.size() / 1e6;
            for (const PngSetting& setting : settings)
            {
                // The time includes opening, writing and closing the file, whereas the decode
                // below works from memory.
                const double enc = best_seconds(loops, [&] { write_png_to_file(png_path, image, setting); });
                // This is the file left by the last encode run; its size also feeds the size and
                // ratio columns.
                const Bytes file = read_file(png_path);
                const double dec = best_seconds(loops, [&]
                {
                    int dw, dh, dc;
                    // The caller owns the decoded buffer, and releasing it is part of the measured
                    // time.
                    free(decode_png(file.data(), file.size(), true, &dw, &dh, &dc));
                });
                // Marks the row whose level and filters equal the codec's own constants.
                const bool used = setting.level == png_compression_level && setting.filters == png_filters;
                printf("| %s | %d | %d | %s%s | %.0f | %.0f | %ld | %.3f |\n", picture, channels, setting.level,
                       setting.filter_name, used ? " (used)" : "", mb / enc, mb / dec, (long)file.size() / 1024,
                       (double)file.size() / pixels.size());
                fflush(stdout);
            }
        }
    }

    printf("\n| picture | JPEG | encode MB/s | decode MB/s | size KiB |\n|---|---|---|---|---|\n");
    for (const char* picture : pictures)
    {
        const Bytes pixels = std::string(picture) == "artwork" ? artwork_pixels(w, h, 3) : photo_pixels(w, h, 3);
        const double mb = (double)pixels.size() / 1e6;
        const std::wstring wide = wide_from_bytes(jpg_path);
        const double enc = best_seconds(loops, [&] { wic_encode_jpeg_image(wide, w, h, 3, pixels.data()); });
        const Bytes file = read_file(jpg_path);
        const double dec = best_seconds(loops, [&]
        {
            int dw, dh, dc;
            free(decode_jpeg(file.data(), file.size(), false, &dw, &dh, &dc));
        });
        printf("| %s | q100 4:4:4 | %.0f | %.0f | %ld |\n", picture, mb / enc, mb / dec, (long)file.size() / 1024);
    }

    // the picture made, 3 bytes a pixel, per second
    printf("\n| file | decode MB/s |\n|---|---|\n");
    for (const ImageVariant& v : image_variants())
    {
        const std::string name = v.name;
        if (name.compare(0, 3, "bmp") != 0 && name.compare(0, 3, "gif") != 0 && name.compare(0, 3, "tga") != 0
            && name.compare(0, 3, "pnm") != 0)
            continue;
        const Bytes file = v.make(w, h);
        const double mb = (double)w * h * 3 / 1e6;
        // Captured by reference, so one failed decode, even in the warm-up, marks the row as
        // failed for good.
        bool ok = true;
        const double dec = best_seconds(loops, [&]
        {
            int dw, dh, dc;
            unsigned char* pixels = wic_decode_image_buffer(file.data(), file.size(), false, &dw, &dh, &dc);
            ok = ok && pixels;
            free(pixels);
        });
        printf("| %s | %.0f%s |\n", v.name, mb / dec, ok ? "" : " (failed)");
        fflush(stdout);
    }

    // rmdir removes only an empty directory, so both files have to go first.
    unlink(png_path.c_str());
    unlink(jpg_path.c_str());
    rmdir(dir.c_str());
    return 0;
}
