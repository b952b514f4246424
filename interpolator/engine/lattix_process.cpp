// Lattix::process: the engine's one entry. Refuses what it cannot run, then
// hands the call to the path of the engine's device and generation.
#include "lattix.h"
#include "lattix_images.h"

#include <stdio.h>

int Lattix::process(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const
{
    if (!loaded())
    {
        fprintf(stderr, "lattix process without a loaded model\n");
        return -1;
    }
    if (!check_input_pair(in0image, in1image))
        return -1;

    if (!vkdev)
        return generation4 ? process_v4_cpu(in0image, in1image, timestep, outimage) : process_cpu(in0image, in1image, timestep, outimage);
    if (generation4)
        return process_v4(in0image, in1image, timestep, outimage);
    return process_gpu(in0image, in1image, timestep, outimage);
}
