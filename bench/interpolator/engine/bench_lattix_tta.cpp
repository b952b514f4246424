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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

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

static double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static double cpu_ms()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

struct Timing
{
    double min_ms;
    double cpu_ms;
    bool failed;
};

static Timing time_engine(const BenchMode& mode, bool spatial_tta, const Frame& in0, const Frame& in1, int loops)
{
    Timing t = {1e30, 0, false};
    const std::string dir = lattix_fixture_directory(mode.generation);
    Lattix engine(0, spatial_tta, mode.temporal_tta, mode.half_res_flow, 1, mode.generation == 2, mode.generation == 4, 32);
    if (dir.empty() || engine.load(wide_from_bytes(dir)) != 0)
    {
        t.failed = true;
        return t;
    }

    Frame out;
    if (run_lattix(engine, in0, in1, 0.5f, out) != 0) // warm-up: allocators, pipelines
    {
        t.failed = true;
        return t;
    }
    const double cpu0 = cpu_ms();
    for (int i = 0; i < loops; i++)
    {
        const double t0 = now_ms();
        if (run_lattix(engine, in0, in1, 0.5f, out) != 0)
            t.failed = true;
        t.min_ms = std::min(t.min_ms, now_ms() - t0);
    }
    t.cpu_ms = (cpu_ms() - cpu0) / loops;
    return t;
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
        const Timing plain = time_engine(mode, false, in0, in1, loops);
        const Timing tta = time_engine(mode, true, in0, in1, loops);
        if (plain.failed || tta.failed)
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
