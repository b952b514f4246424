// Spatial TTA on the GPU for the older generations: not built yet. It
// refuses the frame; the caller releases what was recorded.
#include "lattix.h"
#include "lattix_gpu_call.h"

#include <stdio.h>

int Lattix::record_plain_tta(LattixGpuCall&, const ncnn::VkMat&, const ncnn::VkMat&, ncnn::VkMat&) const
{
    fprintf(stderr, "lattix: spatial TTA is not available yet\n");
    return -1;
}
