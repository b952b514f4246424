// The heap memory that decoding and encoding an image take at their peak,
// per format variant, against the figures the programs set aside for them
// (decoding_bytes, encoding_bytes).
//
//   bench_codec_memory [width height]     default: 640 360, 1920 1080, 3840 2160
//
// Per row: the file's bytes, the measured peak, the figure, and the peak
// beyond the file and the 3-byte-a-pixel picture in bytes a pixel. A figure
// below its peak is marked "SHORT".
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decode_image.h"
#include "encode_image.h"
#include "heap_meter.h"
#include "image_fixtures.h"
#include "image_variants.h"
#include "unicode.h"

static std::string scratch_path(const char* name)
{
    return std::string("/tmp/bench_codec_memory-") + std::to_string(getpid()) + "-" + name;
}

static void decode_row(const ImageVariant& v, int w, int h)
{
    const Bytes file = v.make(w, h);
    const std::string path = scratch_path("in");
    FILE* fp = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), fp);
    fclose(fp);

    const std::wstring wpath = wide_from_bytes(path);
    ImageFileInfo info;
    inspect_image_file(wpath, &info);
    const double figure = decoding_bytes(info);

    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    int dw = 0, dh = 0, dc = 0;
    unsigned char* pixels = decode_image_file(wpath, &dw, &dh, &dc, false);
    const double peak = (double)(heap_peak_bytes() - before);
    free(pixels);
    unlink(path.c_str());

    const double px = (double)w * h;
    printf("decode %-22s %5d x %-5d %10zu %12.0f %12.0f %7.2f%s%s\n", v.name, w, h, file.size(), peak, figure,
           (peak - file.size() - 3 * px) / px, pixels ? "" : " (failed)", figure < peak ? "  SHORT" : "");
}

static void encode_row(const EncodeVariant& v, int w, int h)
{
    const Bytes pixels = v.pixels(w, h);
    const std::string path = scratch_path(v.ext);
    const std::wstring wpath = wide_from_bytes(path);
    const std::wstring ext = wide_from_bytes(v.ext);
    const double figure = encoding_bytes(ext, w, h);

    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    const int ok = encode_image_file(wpath, ext, w, h, 3, pixels.data(), v.quality);
    const double peak = (double)(heap_peak_bytes() - before);
    unlink(path.c_str());

    const double px = (double)w * h;
    printf("encode %-22s %5d x %-5d %10s %12.0f %12.0f %7.2f%s%s\n", v.name, w, h, "", peak, figure, peak / px,
           ok ? "" : " (failed)", figure < peak ? "  SHORT" : "");
}

int main(int argc, char** argv)
{
    if (!heap_meter_available())
    {
        fprintf(stderr, "the heap meter is not built into sanitizer builds\n");
        return 1;
    }
    std::vector<std::pair<int, int> > sizes = {{640, 360}, {1920, 1080}, {3840, 2160}};
    if (argc == 3)
        sizes = {{atoi(argv[1]), atoi(argv[2])}};

    printf("%-29s %13s %10s %12s %12s %7s\n", "", "size", "file", "peak", "figure", "B/px");
    for (const std::pair<int, int>& size : sizes)
    {
        for (const ImageVariant& v : image_variants())
            decode_row(v, size.first, size.second);
        for (const EncodeVariant& v : encode_variants())
            encode_row(v, size.first, size.second);
    }
    return 0;
}
