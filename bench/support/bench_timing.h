// Clocks and a timing loop shared by the benches.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

inline double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process, all threads: on a CPU Vulkan driver such as
// lavapipe the device's work is done here, and this figure is far less
// disturbed by other load on the machine than wall time.
inline double cpu_ms()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// Per run: the fastest and the mean wall time, and the mean CPU time.
struct LoopTiming
{
    double min_ms;
    double mean_ms;
    double cpu_ms;
};

// One warm-up run (allocators, pipelines), then `loops` timed runs.
template <typename F>
LoopTiming time_loops(int loops, F run)
{
    run();
    LoopTiming t = {1e30, 0, 0};
    const double cpu0 = cpu_ms();
    for (int i = 0; i < loops; i++)
    {
        const double t0 = now_ms();
        run();
        const double ms = now_ms() - t0;
        t.min_ms = std::min(t.min_ms, ms);
        t.mean_ms += ms / loops;
    }
    t.cpu_ms = (cpu_ms() - cpu0) / loops;
    return t;
}
