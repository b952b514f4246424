/*
 * Wraps the element loops and the ncnn calls of one CPU call, so that allocators, thread count and
 * error reporting all come from the CpuCall passed in and no other state is shared. Padded frames
 * and maps serve as network inputs, set_input and get_output move blobs in and out of an
 * extractor, and add_output folds outputs into a sum that write_output turns into bytes. The sum
 * must be started with variant 0 and be complete before it is written.
 */
#include "cpu_frames.h"

#include <stdarg.h>
#include <stdio.h>

#include "cpu_planes.h"

static void report(const CpuCall& call, const char* format, ...)
{
    // Quiet drops only the text; the callers still return -1.
    if (call.quiet)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

int make_padded_frames(const CpuCall& call, const ncnn::Mat& image, int W, int H, bool tta, ncnn::Mat variants[8])
{
    // The variants are copied from variants[0], so they are tried only once padding has succeeded.
    // Without tta, variants[1..7] are left untouched.
    if (pad_normalised((const unsigned char*)image.data, image.w, image.h, W, H, variants[0], call.opt.blob_allocator,
                       call.threads) != 0
        || (tta && make_tta_variants(variants[0], variants, call.opt.blob_allocator, call.threads) != 0))
        return report_no_memory(call, "padded frame", W, H, 3);
    return 0;
}

int make_maps(const CpuCall& call, int w, int h, float value, bool tta, ncnn::Mat maps[2])
{
    if (make_filled_plane(w, h, value, maps[0], call.opt.blob_allocator) != 0
        || (tta && make_filled_plane(h, w, value, maps[1], call.opt.blob_allocator) != 0))
        return report_no_memory(call, "time-step map", w, h, 1);
    return 0;
}

ncnn::Extractor create_extractor(const CpuCall& call, const ncnn::Net& net)
{
    ncnn::Extractor ex = net.create_extractor();
    // Mats extracted later keep using these allocators to free their memory, so the allocators
    // must outlive them.
    ex.set_blob_allocator(call.opt.blob_allocator);
    ex.set_workspace_allocator(call.opt.workspace_allocator);
    return ex;
}

int set_input(const CpuCall& call, ncnn::Extractor& ex, const char* net, const char* blob, const ncnn::Mat& m)
{
    if (ex.input(blob, m) != 0)
    {
        report(call, "lattix %s has no input blob \"%s\"\n", net, blob);
        return -1;
    }
    return 0;
}

int unpack_planes(const CpuCall& call, ncnn::Mat& m)
{
    if (m.elempack != 1)
    {
        ncnn::Mat unpacked;
        ncnn::convert_packing(m, unpacked, 1, call.opt);
        // A failed conversion leaves an empty Mat here, which the test below turns into -1.
        m = unpacked;
    }
    // The element loops read plain floats, so 2-byte elements are refused too.
    if (m.empty() || m.elempack != 1 || m.elemsize != 4)
        return -1;
    return 0;
}

int get_output(const CpuCall& call, ncnn::Extractor& ex, const char* net, const char* blob, ncnn::Mat& m)
{
    const int ret = ex.extract(blob, m);
    if (ret != 0 || m.empty() || unpack_planes(call, m) != 0)
    {
        // ret is extract's own code, so it prints as 0 when the blob came out empty or could not
        // be unpacked.
        report(call, "lattix %s: extracting \"%s\" failed %d\n", net, blob, ret);
        m.release();
        return -1;
    }
    return 0;
}

int check_shape(const CpuCall& call, const ncnn::Mat& m, int w, int h, int c, const char* net, const char* blob)
{
    // c counts packed channels, so m must be unpacked first: 16 channels at elempack 4 would show
    // as c = 4.
    if (m.w == w && m.h == h && m.c == c)
        return 0;
    report(call, "lattix %s \"%s\" is %d x %d x %d, expected %d x %d x %d\n", net, blob, m.w, m.h, m.c, w, h, c);
    return -1;
}

int add_output(const CpuCall& call, const ncnn::Mat& output, int k, int w, int h, ncnn::Mat& sum)
{
    if (add_to_crop_sum(output, k, w, h, sum, call.opt.blob_allocator, call.threads) != 0)
        return report_no_memory(call, "result", w, h, 3);
    return 0;
}

void write_output(const CpuCall& call, const ncnn::Mat& sum, const ncnn::Mat* reversed_sum, int n, ncnn::Mat& outimage)
{
    // Nothing is allocated here: outimage must already hold sum's w * h * 3 bytes.
    crop_sums_to_bytes(sum, reversed_sum, n, (unsigned char*)outimage.data, call.threads);
}

int report_no_memory(const CpuCall& call, const char* what, int w, int h, int c)
{
    report(call, "lattix %s allocation failed, %d x %d x %d\n", what, w, h, c);
    return -1;
}
