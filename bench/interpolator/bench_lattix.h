// Shared pieces of the lattix benchmarks.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lattix.h"
#include "mat.h"

static inline double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// User + system CPU seconds of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
static inline double cpu_seconds(int who)
{
    rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One output frame for the engine alone: two inputs and a time step.
struct EngineJob
{
    const ncnn::Mat* in0;
    const ncnn::Mat* in1;
    float timestep;
};

// Runs the engine over the jobs with threads threads sharing it, as lattix's
// processing threads do; returns the wall time in seconds.
static inline double run_engine_jobs(const Lattix& engine, const std::vector<EngineJob>& jobs, int threads)
{
    std::atomic<size_t> next(0);
    const double t0 = now_seconds();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
    {
        team.emplace_back([&]() {
            for (size_t i = next++; i < jobs.size(); i = next++)
            {
                ncnn::Mat out;
                out.create(jobs[i].in0->w, jobs[i].in0->h, (size_t)3u, 3);
                engine.process(*jobs[i].in0, *jobs[i].in1, jobs[i].timestep, out);
            }
        });
    }
    for (std::thread& t : team)
        t.join();
    return now_seconds() - t0;
}

struct Figures
{
    double min = 0, max = 0, avg = 0;
};

static inline Figures summarise(const std::vector<double>& v)
{
    Figures f;
    f.min = *std::min_element(v.begin(), v.end());
    f.max = *std::max_element(v.begin(), v.end());
    for (double x : v)
        f.avg += x / v.size();
    return f;
}
