// Shared pieces of the lattix benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "lattix.h"
#include "mat.h"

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
