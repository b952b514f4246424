// File-mode efficiency: a directory of images through orvex (default
// threads) against the engine alone on the same images, already decoded,
// with as many threads sharing it as orvex's default (2).
//
//   bench_pipeline [images=24] [width=256] [height=192] [loops=3] [model=bicubic-x2]
//
// Prints the wall times (min/avg/max over the loops) and their ratios; the
// engine-alone figure is given with and without creating and destroying the
// GPU instance and loading the model, which orvex pays in every run.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "bench_common.h"
#include "fixtures.h"
#include "gpu.h"
#include "run_process.h"
#include "unicode.h"

int main(int argc, char** argv)
{
    const int images = argc > 1 ? atoi(argv[1]) : 24;
    const int width = argc > 2 ? atoi(argv[2]) : 256;
    const int height = argc > 3 ? atoi(argv[3]) : 192;
    const int loops = argc > 4 ? atoi(argv[4]) : 3;
    const std::string model = argc > 5 ? argv[5] : "bicubic-x2";
    const int scale = model[model.size() - 1] - '0';
    const std::string models = std::string(ORVEX_SOURCE_DIR) + "/models";

    // inputs
    const std::string dir = make_temp_dir("bench-pipeline");
    mkdir((dir + "/in").c_str(), 0755);
    mkdir((dir + "/out").c_str(), 0755);
    std::vector<Image> pictures;
    for (int i = 0; i < images; i++)
    {
        pictures.push_back(make_pattern(width, height, 3, i));
        char name[64];
        snprintf(name, sizeof(name), "/in/%03d.png", i);
        write_png(dir + name, pictures.back());
    }
    printf("%d images of %dx%d, model %s, %d loops\n", images, width, height, model.c_str(), loops);

    // orvex and the engine alone take turns, so that both meet the same load
    std::vector<double> orvex_times, engine_times, whole_times, ratios;
    double orvex_cpu = 0, engine_cpu = 0;
    for (int l = 0; l < loops; l++)
    {
        {
            RunOptions options;
            options.cwd = dir;
            options.timeout_seconds = 3600;
            const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
            const double t0 = now_seconds();
            RunResult r = run_process({ORVEX_PATH, "-i", "in", "-o", "out", "-m", models, "-n", model, "-s", std::to_string(scale)}, options);
            orvex_times.push_back(now_seconds() - t0);
            orvex_cpu += (cpu_seconds(RUSAGE_CHILDREN) - cpu0) / loops;
            if (r.status != 0)
            {
                fprintf(stderr, "orvex failed: %s\n", r.err.c_str());
                return 1;
            }
        }

        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        const double t0 = now_seconds();
        ncnn::create_gpu_instance();
        {
            Orvex engine(ncnn::get_default_gpu_index(), false);
            engine.load(wide_from_bytes(models + "/" + model + ".param"), wide_from_bytes(models + "/" + model + ".bin"));
            const uint32_t budget = ncnn::get_gpu_device()->get_heap_budget();
            engine.scale = scale;
            engine.tilesize = budget > 1900 ? 200 : budget > 550 ? 100 : budget > 190 ? 64 : 32;
            engine.tile_margin = 10;
            engine.quiet = true;

            std::vector<ncnn::Mat> inputs;
            for (Image& p : pictures)
                inputs.push_back(ncnn::Mat(p.w, p.h, (void*)p.px.data(), (size_t)3, 3));
            engine_times.push_back(run_engine_alone(engine, inputs, scale, 2));
        }
        ncnn::destroy_gpu_instance();
        whole_times.push_back(now_seconds() - t0);
        engine_cpu += (cpu_seconds(RUSAGE_SELF) - cpu0) / loops;
        ratios.push_back(orvex_times.back() / whole_times.back());
    }

    const Figures o = summarise(orvex_times);
    const Figures e = summarise(engine_times);
    const Figures w = summarise(whole_times);
    const Figures q = summarise(ratios);
    print_seconds_row("orvex run", o);
    print_seconds_row("engine alone, with set-up", w);
    print_seconds_row("engine alone, processing only", e);
    printf("CPU seconds per run: orvex %.2f, engine alone with set-up %.2f\n", orvex_cpu, engine_cpu);
    printf("ratio orvex / engine alone with set-up: of the minima %.3f; per turn min %.3f avg %.3f max %.3f\n", o.min / w.min,
           q.min, q.avg, q.max);
    printf("ratio orvex / engine processing only:   of the minima %.3f\n", o.min / e.min);
    remove_tree(dir);
    return 0;
}
