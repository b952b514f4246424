// The frame of every CPU call: the output check, the memory check and the
// call's options; and the load-time measurement the memory check rests on.
#include "lattix.h"

#include <stdio.h>

#include <new>
#include <vector>

#include "cpu_frames.h"
#include "cpu_memory.h"
#include "lattix_images.h"
#include "memory_admission.h"

// The call's options: flownet's, with allocator (null: ncnn's default) for
// everything the call makes.
static CpuCall cpu_call(const ncnn::Net& flownet, int cpu_threads, ncnn::Allocator* allocator, bool quiet)
{
    CpuCall call;
    call.opt = flownet.opt;
    call.opt.blob_allocator = allocator;
    call.opt.workspace_allocator = allocator;
    call.threads = cpu_threads > 0 ? cpu_threads : 1;
    call.quiet = quiet;
    return call;
}

static int padded_size(int size, int multiple)
{
    return (size + multiple - 1) / multiple * multiple;
}

// generation 4 pads to the model's size multiple, the older ones to 32
static int frame_multiple(bool generation4, int size_multiple)
{
    return generation4 && size_multiple > 0 ? size_multiple : 32;
}

double Lattix::cpu_frame_need(int w, int h) const
{
    const int multiple = frame_multiple(generation4, size_multiple);
    const double need = cpu_call_bytes(cpu_memory, padded_size(w, multiple), padded_size(h, multiple));
    // a little on top for what grows with a side of the frame rather than
    // its area (row buffers), which square frames cannot tell apart
    return need + need / 64;
}

int Lattix::process_on_cpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                           ncnn::Mat& outimage, double available) const
{
    const int w = in0image.w;
    const int h = in0image.h;
    if (!check_output_image(outimage, w, h))
        return -1;

    const char* what = call_name();
    const double need = cpu_frame_need(w, h);
    CpuBlockAllocator* allocator = 0;
    bool admitted = false;

    // ncnn, the run's admission and the allocator's books throw
    // std::bad_alloc when memory runs out: the call then fails as any
    // other, and its room and allocator go back
    int ret = -1;
    try
    {
        if (memory_admission)
        {
            // the run's memory decides: the call waits for room, or is
            // refused when it can never have enough
            allocator = take_cpu_allocator();
            if (!allocator)
            {
                fprintf(stderr, "lattix %s of a %d x %d frame: allocate its allocator failed\n", what, w, h);
                return -1;
            }
            double most = 0;
            if (memory_admission->admit_call(need, 9.0 * w * h, allocator, &most) != 0)
            {
                give_back_cpu_allocator(allocator);
                check_cpu_frame_memory(what, w, h, need, most);
                return -1;
            }
            admitted = true;
        }
        else
        {
            if (check_cpu_frame_memory(what, w, h, need, available) != 0)
                return -1;
            allocator = take_cpu_allocator();
        }

        // the call's allocator keeps the last frame's blocks for this one,
        // and holds at most what the check let through
        if (allocator)
        {
            const int multiple = frame_multiple(generation4, size_multiple);
            allocator->begin_call(padded_size(w, multiple), padded_size(h, multiple), (size_t)need);
        }
        const CpuCall call = cpu_call(flownet, cpu_threads, allocator, false);
        ret = generation4 ? process_v4_cpu(call, in0image, in1image, timestep, outimage)
                          : process_cpu(call, in0image, in1image, outimage);
    }
    catch (const std::bad_alloc&)
    {
        fprintf(stderr, "lattix %s of a %d x %d frame does not fit in memory\n", what, w, h);
        ret = -1;
    }
    if (admitted)
        memory_admission->end_call(allocator);
    give_back_cpu_allocator(allocator);
    return ret;
}

void Lattix::set_memory_admission(MemoryAdmission* admission)
{
    memory_admission = admission;
}

double Lattix::cpu_call_need(int w, int h) const
{
    return vkdev ? 0.0 : cpu_frame_need(w, h);
}

const char* Lattix::call_name() const
{
    return spatial_tta ? "spatial TTA" : "interpolation";
}

CpuBlockAllocator* Lattix::take_cpu_allocator() const
{
    ncnn::MutexLockGuard guard(cpu_allocators_lock);
    if (!idle_cpu_allocators.empty())
    {
        // the last one given back: the likeliest to hold this frame size
        CpuBlockAllocator* allocator = idle_cpu_allocators.back();
        idle_cpu_allocators.pop_back();
        return allocator;
    }

    // a new one, with its place in the idle list made now, so that giving
    // it back cannot run out of memory
    try
    {
        idle_cpu_allocators.reserve(cpu_allocators_made + 1);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    CpuBlockAllocator* allocator = new (std::nothrow) CpuBlockAllocator;
    if (allocator)
        cpu_allocators_made++;
    return allocator;
}

void Lattix::give_back_cpu_allocator(CpuBlockAllocator* allocator) const
{
    if (!allocator)
        return;
    ncnn::MutexLockGuard guard(cpu_allocators_lock);
    idle_cpu_allocators.push_back(allocator);
}

int Lattix::measure_cpu_call(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                             ncnn::Mat& outimage, size_t* peak) const
{
    CountingAllocator counter;
    const CpuCall call = cpu_call(flownet, cpu_threads, &counter, true);
    const int ret = generation4 ? process_v4_cpu(call, in0image, in1image, timestep, outimage)
                                : process_cpu(call, in0image, in1image, outimage);
    *peak = counter.peak();
    return ret;
}

void Lattix::measure_cpu_memory()
{
    // frames of one and two squares of a side that the size multiple
    // divides, so that nothing is padded, and small enough to cost little
    // next to loading the model; a model that cannot make frames that small
    // is measured on twice the side. (ncnn picks its convolution algorithms
    // by size as well, so for a heavy model the figure from small frames
    // only approximates that of large ones.)
    int side = generation4 && size_multiple > 0 ? size_multiple : 32;
    for (int attempt = 0; attempt < 2; attempt++, side *= 2)
    {
        double peaks[2];
        int ret = 0;
        for (int i = 0; i < 2; i++)
        {
            const int w = side;
            const int h = side * (i + 1);
            std::vector<unsigned char> pixels((size_t)w * h * 3 * 3);
            for (size_t j = 0; j < pixels.size(); j++)
                pixels[j] = (unsigned char)(j * 37 % 251);
            ncnn::Mat in0image(w, h, pixels.data(), (size_t)3u, 3);
            ncnn::Mat in1image(w, h, pixels.data() + (size_t)w * h * 3, (size_t)3u, 3);
            ncnn::Mat outimage(w, h, pixels.data() + (size_t)w * h * 6, (size_t)3u, 3);
            size_t peak = 0;
            ret |= measure_cpu_call(in0image, in1image, 0.5f, outimage, &peak);
            peaks[i] = (double)peak;
        }
        // a model that fails on every size fails on every frame, and says so
        // there; what the path held up to the failure is all there is to go by
        cpu_memory = fit_cpu_memory((double)side * side, peaks[0], 2.0 * side * side, peaks[1]);
        if (ret == 0)
            break;
    }
}
