#include "cpu_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// Whether a figure printed with this many decimals shows as 0 while it is
// not.
static bool shows_as_zero(double mb, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, mb);
    return mb > 0 && strtod(text, 0) == 0;
}

// The decimals that tell the two figures apart and show neither as 0 while
// it is not: none for the usual ones, at most 6 (a byte is about 0.000001 MB).
static int decimals_to_tell_apart(double a, double b)
{
    for (int decimals = 0; decimals < 6; decimals++)
    {
        char text_a[64], text_b[64];
        snprintf(text_a, sizeof(text_a), "%.*f", decimals, a);
        snprintf(text_b, sizeof(text_b), "%.*f", decimals, b);
        if (strcmp(text_a, text_b) != 0 && !shows_as_zero(a, decimals) && !shows_as_zero(b, decimals))
            return decimals;
    }
    return 6;
}

int check_cpu_frame_memory(const char* what, int w, int h, double need, double available)
{
    if (need <= available)
        return 0;
    const double need_mb = need / (1024 * 1024);
    const double available_mb = available / (1024 * 1024);
    const int decimals = decimals_to_tell_apart(need_mb, available_mb);
    fprintf(stderr, "lattix %s of a %d x %d frame needs about %.*f MB of memory, more than the %.*f MB available\n",
            what, w, h, decimals, need_mb, decimals, available_mb);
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
