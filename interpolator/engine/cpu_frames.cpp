#include "cpu_frames.h"

#include <stdio.h>

#include "cpu_planes.h"

int make_padded_frames(const ncnn::Mat& image, int W, int H, bool tta, ncnn::Mat variants[8], int threads)
{
    ncnn::Mat frame = ncnn::Mat::from_pixels((const unsigned char*)image.data, ncnn::Mat::PIXEL_BGR2RGB, image.w,
                                             image.h);
    if (frame.empty())
        return report_no_memory("frame", image.w, image.h, 3);
    if (pad_normalised(frame, W, H, variants[0], threads) != 0
        || (tta && make_tta_variants(variants[0], variants, threads) != 0))
        return report_no_memory("padded frame", W, H, 3);
    return 0;
}

int make_maps(int w, int h, float value, bool tta, ncnn::Mat maps[2])
{
    if (make_filled_plane(w, h, value, maps[0]) != 0 || (tta && make_filled_plane(h, w, value, maps[1]) != 0))
        return report_no_memory("time-step map", w, h, 1);
    return 0;
}

int set_input(ncnn::Extractor& ex, const char* net, const char* blob, const ncnn::Mat& m)
{
    if (ex.input(blob, m) != 0)
    {
        fprintf(stderr, "lattix %s has no input blob \"%s\"\n", net, blob);
        return -1;
    }
    return 0;
}

int unpack_planes(ncnn::Mat& m, const ncnn::Option& opt)
{
    if (m.elempack != 1)
    {
        ncnn::Mat unpacked;
        ncnn::convert_packing(m, unpacked, 1, opt);
        m = unpacked;
    }
    if (m.empty() || m.elempack != 1 || m.elemsize != 4)
        return -1;
    return 0;
}

int get_output(ncnn::Extractor& ex, const char* net, const char* blob, ncnn::Mat& m, const ncnn::Option& opt)
{
    const int ret = ex.extract(blob, m);
    if (ret != 0 || m.empty() || unpack_planes(m, opt) != 0)
    {
        fprintf(stderr, "lattix %s: extracting \"%s\" failed %d\n", net, blob, ret);
        m.release();
        return -1;
    }
    return 0;
}

int check_shape(const ncnn::Mat& m, int w, int h, int c, const char* net, const char* blob)
{
    if (m.w == w && m.h == h && m.c == c)
        return 0;
    fprintf(stderr, "lattix %s \"%s\" is %d x %d x %d, expected %d x %d x %d\n", net, blob, m.w, m.h, m.c, w, h, c);
    return -1;
}

void write_result(const ncnn::Mat& result, ncnn::Mat& outimage)
{
    result.to_pixels((unsigned char*)outimage.data, ncnn::Mat::PIXEL_RGB2BGR);
}

int report_no_memory(const char* what, int w, int h, int c)
{
    fprintf(stderr, "lattix %s allocation failed, %d x %d x %d\n", what, w, h, c);
    return -1;
}
