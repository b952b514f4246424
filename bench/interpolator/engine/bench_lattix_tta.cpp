// Spatial TTA bench: Lattix::process on the GPU with and without -x, per
// generation and mode, on the fixture models. Eight variants should cost
// about eight times the plain path; the table shows the ratio, wall and CPU
// time per frame. Prints a table; not a test.
//
//   bench_lattix_tta [loops=3] [width=256] [height=128]
//
// On lavapipe the device's work runs on the CPU of this process, so CPU time
// is the device's time plus the host's.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench_timing.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "unicode.h"

struct BenchMode
{
    const char* name;
    int generation;
    bool half_res_flow;
    bool temporal_tta;
};

// The engine's figures per frame; failed when any run failed.
static bool time_engine(const BenchMode& mode, bool spatial_tta, const Frame& in0, const Frame& in1, int loops, LoopTiming& t)
{
    const std::string dir = lattix_fixture_directory(mode.generation);
    Lattix engine(0, spatial_tta, mode.temporal_tta, mode.half_res_flow, 1, mode.generation == 2, mode.generation == 4, 32);
    if (dir.empty() || engine.load(wide_from_bytes(dir)) != 0)
        return false;

    Frame out;
    int failures = 0;
    t = time_loops(loops, [&]() { failures += run_lattix(engine, in0, in1, 0.5f, out) != 0; });
    return failures == 0;
}

int main(int argc, char** argv)
{
    const int loops = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int w = argc > 2 ? std::max(1, atoi(argv[2])) : 256;
    const int h = argc > 3 ? std::max(1, atoi(argv[3])) : 128;

    const BenchMode modes[] = {
        {"gen1", 1, false, false},
        {"gen1 -z", 1, false, true},
        {"gen1 -u", 1, true, false},
        {"gen2", 2, false, false},
        {"gen2 -z", 2, false, true},
        {"gen4", 4, false, false},
        {"gen4 -z", 4, false, true},
    };

    const Frame in0 = random_frame(w, h, 1);
    const Frame in1 = random_frame(w, h, 2);
    printf("Lattix::process on GPU 0, %d x %d frames, best of %d (CPU time: mean)\n", w, h, loops);
    printf("%-10s %12s %12s %12s %12s %8s\n", "mode", "plain ms", "plain cpu", "-x ms", "-x cpu", "-x/plain");
    for (const BenchMode& mode : modes)
    {
        LoopTiming plain;
        LoopTiming tta;
        if (!time_engine(mode, false, in0, in1, loops, plain) || !time_engine(mode, true, in0, in1, loops, tta))
        {
            printf("%-10s failed\n", mode.name);
            continue;
        }
        printf("%-10s %12.1f %12.1f %12.1f %12.1f %8.2f\n", mode.name, plain.min_ms, plain.cpu_ms, tta.min_ms, tta.cpu_ms,
               tta.min_ms / plain.min_ms);
        fflush(stdout);
    }
    return 0;
}
