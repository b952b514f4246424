// What a call of the CPU engine needs in memory, and its refusal of a frame
// that needs more than the process has. ncnn's CPU networks hold working
// memory that depends on the model and the sizes (im2col buffers of their
// convolutions can dwarf the blobs), so the engine measures its own calls:
// at load it runs its path, with its flags, on two made-up frames through a
// counting allocator, and takes the need of a frame as a fixed part plus a
// part per padded pixel, fitted to those two peaks.
#pragma once

#include <map>

#include "allocator.h"
#include "platform.h"

struct CpuMemoryFigures
{
    double fixed_bytes;
    double bytes_per_pixel; // of the padded frame
};

// Bytes a call holds at its peak for a frame padded to W x H.
double cpu_call_bytes(const CpuMemoryFigures& figures, int W, int H);

// The line through the peaks of two calls (pixels1 < pixels2), never below
// what the larger one needed per pixel when the two do not grow with the
// size as a line would.
CpuMemoryFigures fit_cpu_memory(double pixels1, double peak1, double pixels2, double peak2);

// Refuses a w x h frame whose call needs more bytes than are available: says
// "lattix <what> of a w x h frame needs about N MB of memory, more than the
// M MB available" and returns -1; returns 0 when it fits. The figures are
// whole MB, or have the decimals it takes to show that they differ and
// neither is 0 where it is not.
int check_cpu_frame_memory(const char* what, int w, int h, double need, double available);

// ncnn's default allocation, counted: what is out at the moment and the most
// that was out at once. Safe to share among threads.
class CountingAllocator : public ncnn::Allocator
{
public:
    CountingAllocator();
    virtual ~CountingAllocator();
    virtual void* fastMalloc(size_t size);
    virtual void fastFree(void* ptr);

    size_t peak() const;

private:
    mutable ncnn::Mutex lock;
    std::map<void*, size_t> sizes;
    size_t live;
    size_t most;
};
