#include "cpu_memory.h"

#include <stdio.h>

double cpu_call_bytes(const CpuMemoryFigures& figures, int W, int H)
{
    return figures.fixed_bytes + figures.bytes_per_pixel * W * H;
}

CpuMemoryFigures fit_cpu_memory(double pixels1, double peak1, double pixels2, double peak2)
{
    CpuMemoryFigures figures;
    figures.bytes_per_pixel = (peak2 - peak1) / (pixels2 - pixels1);
    if (!(figures.bytes_per_pixel > 0))
    {
        // no growth to fit: all of it per pixel, which overestimates a large
        // frame rather than letting it through
        figures.bytes_per_pixel = peak2 / pixels2;
    }
    figures.fixed_bytes = peak1 - figures.bytes_per_pixel * pixels1;
    if (figures.fixed_bytes < 0)
        figures.fixed_bytes = 0;
    return figures;
}

int check_cpu_frame_memory(const char* what, int w, int h, double need, double available)
{
    if (need <= available)
        return 0;
    fprintf(stderr, "lattix %s of a %d x %d frame needs about %.0f MB of memory, more than the %.0f MB available\n",
            what, w, h, need / (1024 * 1024), available / (1024 * 1024));
    return -1;
}

CountingAllocator::CountingAllocator()
    : live(0), most(0)
{
}

CountingAllocator::~CountingAllocator()
{
}

void* CountingAllocator::fastMalloc(size_t size)
{
    void* ptr = ncnn::fastMalloc(size);
    if (!ptr)
        return 0;
    ncnn::MutexLockGuard guard(lock);
    sizes[ptr] = size;
    live += size;
    most = live > most ? live : most;
    return ptr;
}

void CountingAllocator::fastFree(void* ptr)
{
    {
        ncnn::MutexLockGuard guard(lock);
        std::map<void*, size_t>::iterator it = sizes.find(ptr);
        if (it != sizes.end())
        {
            live -= it->second;
            sizes.erase(it);
        }
    }
    ncnn::fastFree(ptr);
}

size_t CountingAllocator::peak() const
{
    ncnn::MutexLockGuard guard(lock);
    return most;
}
