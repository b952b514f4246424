#include "cpu_frames.h"

#include <stdio.h>

#include "cpu_planes.h"

static bool is_bgr_image(const ncnn::Mat& m)
{
    return m.data && m.w > 0 && m.h > 0 && m.elemsize == 3 && m.c == 1;
}

int check_cpu_images(const ncnn::Mat& in0image, const ncnn::Mat& in1image, const ncnn::Mat& outimage)
{
    if (!is_bgr_image(in0image) || !is_bgr_image(in1image))
    {
        fprintf(stderr, "input is not a 3-byte BGR image\n");
        return -1;
    }
    if (in1image.w != in0image.w || in1image.h != in0image.h)
    {
        fprintf(stderr, "input sizes differ: %d x %d and %d x %d\n", in0image.w, in0image.h, in1image.w, in1image.h);
        return -1;
    }
    if (!is_bgr_image(outimage) || outimage.w != in0image.w || outimage.h != in0image.h)
    {
        fprintf(stderr, "output image is not a %d x %d BGR image\n", in0image.w, in0image.h);
        return -1;
    }
    return 0;
}

int make_padded_frames(const ncnn::Mat& image, int W, int H, bool tta, ncnn::Mat variants[8], int threads)
{
    ncnn::Mat frame = ncnn::Mat::from_pixels((const unsigned char*)image.data, ncnn::Mat::PIXEL_BGR2RGB, image.w,
                                             image.h);
    if (frame.empty())
        return report_no_memory(image.w, image.h);
    if (pad_normalised(frame, W, H, variants[0], threads) != 0)
        return report_no_memory(W, H);
    if (tta && make_tta_variants(variants[0], variants, threads) != 0)
        return report_no_memory(W, H);
    return 0;
}

int make_maps(int w, int h, float value, bool tta, ncnn::Mat maps[2])
{
    if (make_filled_plane(w, h, value, maps[0]) != 0 || (tta && make_filled_plane(h, w, value, maps[1]) != 0))
        return report_no_memory(w, h);
    return 0;
}

int set_input(ncnn::Extractor& ex, const char* net, const char* blob, const ncnn::Mat& m)
{
    if (ex.input(blob, m) != 0)
    {
        fprintf(stderr, "%s has no blob \"%s\"\n", net, blob);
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
    if (ex.extract(blob, m) != 0 || m.empty() || unpack_planes(m, opt) != 0)
    {
        fprintf(stderr, "%s gave no \"%s\"\n", net, blob);
        m.release();
        return -1;
    }
    return 0;
}

int check_shape(const ncnn::Mat& m, int w, int h, int c, const char* net, const char* blob)
{
    if (m.w == w && m.h == h && m.c == c)
        return 0;
    fprintf(stderr, "%s gave \"%s\" of %d x %d x %d, not %d x %d x %d\n", net, blob, m.w, m.h, m.c, w, h, c);
    return -1;
}

void write_result(const ncnn::Mat& result, ncnn::Mat& outimage)
{
    result.to_pixels((unsigned char*)outimage.data, ncnn::Mat::PIXEL_RGB2BGR);
}

int report_no_memory(int w, int h)
{
    fprintf(stderr, "out of memory for a %d x %d frame\n", w, h);
    return -1;
}
