// Lattix::process: the engine's one entry. Refuses what it cannot run, then
// hands the call to the path of the engine's device and generation.
#include "lattix.h"
#include "lattix_images.h"

#include <stdio.h>

#include <new>

#include "available_memory.h"

int Lattix::process(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const
{
    if (!loaded())
    {
        fprintf(stderr, "lattix process without a loaded model\n");
        return -1;
    }
    if (!check_input_pair(in0image, in1image))
        return -1;

    // only the two ends are special (the older generations make the
    // midpoint at every other step); they hand back an input on every path
    if (timestep == 0.f)
    {
        outimage = in0image;
        return 0;
    }
    if (timestep == 1.f)
    {
        outimage = in1image;
        return 0;
    }

    if (!vkdev)
    {
        // with the run's admission, the call's room is found there; reading
        // the system's figures takes memory, and where none is left there is
        // no room
        double available = 0.0;
        try
        {
            if (!memory_admission)
                available = (double)available_memory_bytes();
        }
        catch (const std::bad_alloc&)
        {
        }
        return process_on_cpu(in0image, in1image, timestep, outimage, available);
    }
    return process_gpu(in0image, in1image, timestep, outimage);
}
