// Seconds and the min / avg / max figures of the programs' pipeline benches.
#pragma once

#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "bench_timing.h"

inline double now_seconds()
{
    return now_ms() * 1e-3;
}

// User + system CPU seconds of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who)
{
    rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct Figures
{
    double min = 0, max = 0, avg = 0;
};

inline Figures summarise(const std::vector<double>& v)
{
    Figures f;
    f.min = *std::min_element(v.begin(), v.end());
    f.max = *std::max_element(v.begin(), v.end());
    for (double x : v)
        f.avg += x / v.size();
    return f;
}

// One line of figures: the label in 33 columns, then the minimum, average
// and maximum seconds.
inline void print_seconds_row(const char* label, const Figures& f)
{
    printf("%-33smin %8.3f s  avg %8.3f s  max %8.3f s\n", label, f.min, f.avg, f.max);
}
