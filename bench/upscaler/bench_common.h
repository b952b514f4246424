// Shared pieces of the orvex benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "mat.h"
#include "orvex.h"

// Runs the engine over inputs with threads threads sharing it, as orvex's
// processing threads do; returns the wall time in seconds.
static inline double run_engine_alone(const Orvex& engine, const std::vector<ncnn::Mat>& inputs, int scale, int threads)
{
    std::atomic<size_t> next(0);
    const double t0 = now_seconds();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
    {
        team.emplace_back([&]() {
            for (size_t i = next++; i < inputs.size(); i = next++)
            {
                ncnn::Mat out;
                out.create(inputs[i].w * scale, inputs[i].h * scale, (size_t)inputs[i].elempack, inputs[i].elempack);
                engine.process(inputs[i], out);
            }
        });
    }
    for (std::thread& t : team)
        t.join();
    return now_seconds() - t0;
}
