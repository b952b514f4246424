/*
 * Shape checks that guard the engine's reads and writes of caller images: both public checks rest
 * on one test for a filled image of 3-byte elements, and print the sizes they got before returning
 * false.
 */
#include "lattix_images.h"

#include <stdio.h>

static bool is_bgr_image(const ncnn::Mat& image)
{
    // elemsize counts the bytes of one whole element, so interleaved 8-bit pixels give 3, while
    // float planes give 4 and are refused.
    return image.data && image.w > 0 && image.h > 0 && image.elemsize == 3;
}

bool check_input_pair(const ncnn::Mat& in0image, const ncnn::Mat& in1image)
{
    if (!is_bgr_image(in0image) || !is_bgr_image(in1image))
    {
        fprintf(stderr, "lattix process: inputs must be images of 3-byte pixels (got %d x %d of %d bytes and %d x %d of %d bytes)\n",
                in0image.w, in0image.h, (int)in0image.elemsize, in1image.w, in1image.h, (int)in1image.elemsize);
        return false;
    }
    if (in0image.w != in1image.w || in0image.h != in1image.h)
    {
        fprintf(stderr, "lattix process: input sizes differ, %d x %d and %d x %d\n",
                in0image.w, in0image.h, in1image.w, in1image.h);
        return false;
    }
    return true;
}

bool check_output_image(const ncnn::Mat& outimage, int w, int h)
{
    // An output that was not allocated beforehand fails here too, since its data is null.
    if (!is_bgr_image(outimage) || outimage.w != w || outimage.h != h)
    {
        fprintf(stderr, "lattix process: the output image must hold %d x %d pixels of 3 bytes (got %d x %d of %d bytes)\n",
                w, h, outimage.w, outimage.h, (int)outimage.elemsize);
        return false;
    }
    return true;
}
