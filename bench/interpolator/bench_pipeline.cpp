// File-mode efficiency: a directory of frames resampled by lattix (default
// threads, -n 0: twice the frames) against the engine alone on the same
// frames, already decoded, over the same pairs and time steps, with as many
// threads sharing it as lattix's default (2). The model is the engine's
// generation-4 test fixture.
//
//   bench_pipeline [frames=24] [width=256] [height=144] [loops=3]
//
// Prints the wall times (min/avg/max over the loops) and their ratios; the
// engine-alone figure is given with and without creating and destroying the
// GPU instance and loading the model, which lattix pays in every run.
#include <stdio.h>
#include <stdlib.h>

#include "bench_lattix.h"
#include "gpu.h"
#include "image_codec.h"
#include "job_lists.h"
#include "lattix_fixtures.h"
#include "run_process.h"
#include "scratch_dir.h"
#include "unicode.h"

int main(int argc, char** argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 24;
    const int width = argc > 2 ? atoi(argv[2]) : 256;
    const int height = argc > 3 ? atoi(argv[3]) : 144;
    const int loops = argc > 4 ? atoi(argv[4]) : 3;
    if (count < 2 || width < 1 || height < 1 || loops < 1)
    {
        fprintf(stderr, "usage: bench_pipeline [frames>=2] [width] [height] [loops]\n");
        return 1;
    }

    // inputs
    ScratchDir dir;
    dir.mkdir("in");
    dir.mkdir("out");
    if (!write_lattix_fixture(dir.path("lattix-v4-fixture"), 4))
        return 1;
    std::vector<Frame> frames;
    std::vector<ncnn::Mat> decoded;
    for (int i = 0; i < count; i++)
    {
        frames.push_back(random_frame(width, height, i + 1));
        char name[64];
        snprintf(name, sizeof(name), "in/%03d.png", i);
        wic_encode_image(dir.wide(name), width, height, 3, frames.back().pixels.data());
    }
    for (Frame& f : frames)
        decoded.push_back(ncnn::Mat(f.w, f.h, (void*)f.pixels.data(), (size_t)3u, 3));

    // the jobs lattix makes of them
    const int outputs = 2 * count;
    std::vector<EngineJob> jobs;
    for (int i = 0; i < outputs; i++)
    {
        int k;
        float t;
        sample_pair(i, outputs, count, &k, &t);
        jobs.push_back({&decoded[k], &decoded[k + 1], t});
    }
    printf("%d frames of %dx%d, %d outputs, generation-4 fixture model, %d loops\n", count, width, height, outputs,
           loops);

    // lattix and the engine alone take turns, so that both meet the same load
    std::vector<double> lattix_times, engine_times, whole_times, ratios;
    double lattix_cpu = 0, engine_cpu = 0;
    for (int l = 0; l < loops; l++)
    {
        {
            RunOptions options;
            options.cwd = dir.root;
            options.timeout_seconds = 3600;
            const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
            const double t0 = now_seconds();
            RunResult r = run_process({LATTIX_PATH, "-i", "in", "-o", "out", "-m", "lattix-v4-fixture"}, options);
            lattix_times.push_back(now_seconds() - t0);
            lattix_cpu += (cpu_seconds(RUSAGE_CHILDREN) - cpu0) / loops;
            if (r.status != 0)
            {
                fprintf(stderr, "lattix failed: %s\n", r.err.c_str());
                return 1;
            }
        }

        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        const double t0 = now_seconds();
        ncnn::create_gpu_instance();
        {
            Lattix engine(ncnn::get_default_gpu_index(), false, false, false, 1, false, true, 32);
            if (engine.load(dir.wide("lattix-v4-fixture")) != 0)
                return 1;
            engine_times.push_back(run_engine_jobs(engine, jobs, 2));
        }
        ncnn::destroy_gpu_instance();
        whole_times.push_back(now_seconds() - t0);
        engine_cpu += (cpu_seconds(RUSAGE_SELF) - cpu0) / loops;
        ratios.push_back(lattix_times.back() / whole_times.back());
    }

    const Figures o = summarise(lattix_times);
    const Figures e = summarise(engine_times);
    const Figures w = summarise(whole_times);
    const Figures q = summarise(ratios);
    print_seconds_row("lattix run", o);
    print_seconds_row("engine alone, with set-up", w);
    print_seconds_row("engine alone, processing only", e);
    printf("CPU seconds per run: lattix %.2f, engine alone with set-up %.2f\n", lattix_cpu, engine_cpu);
    printf("ratio lattix / engine alone with set-up: of the minima %.3f; per turn min %.3f avg %.3f max %.3f (goal <= 1.05)\n",
           o.min / w.min, q.min, q.avg, q.max);
    printf("ratio lattix / engine processing only:   of the minima %.3f\n", o.min / e.min);
    return 0;
}
