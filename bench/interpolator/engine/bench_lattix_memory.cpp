// Peak memory of lattix for one frame: the program on a pair of PNGs with
// the CPU entry (-g -1) and the default GPU, as a user runs it, and what the
// CPU engine expects such a frame to need (the figure its memory check
// compares with what the process has). Prints figures; not a test.
//
//   bench_lattix_memory [width=3840] [height=2160] [model=models/lattix-v4-even-blend] [options...]
//
// Options after the model (e.g. -x, -z) go to every run. The model is of
// generation 4 with the size multiple 32, as the default. Peak resident
// memory is the program's VmHWM; bytes per pixel are over the frame's
// pixels. The GPU is the one Vulkan picks (VK_ICD_FILENAMES).
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "image_codec.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "run_process.h"
#include "scratch_dir.h"
#include "unicode.h"

int main(int argc, char** argv)
{
    setvbuf(stdout, 0, _IOLBF, 0);
    const int w = argc > 1 ? atoi(argv[1]) : 3840;
    const int h = argc > 2 ? atoi(argv[2]) : 2160;
    const std::string model = argc > 3 ? argv[3] : std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend";
    std::vector<std::string> extra;
    for (int i = 4; i < argc; i++)
        extra.push_back(argv[i]);
    if (w < 1 || h < 1)
    {
        fprintf(stderr, "usage: bench_lattix_memory [width] [height] [model] [options...]\n");
        return 1;
    }

    ScratchDir dir;
    const Frame a = random_frame(w, h, 1);
    const Frame b = random_frame(w, h, 2);
    if (wic_encode_image(dir.wide("a.png"), w, h, 3, a.pixels.data()) != 1
        || wic_encode_image(dir.wide("b.png"), w, h, 3, b.pixels.data()) != 1)
    {
        fprintf(stderr, "cannot write the input frames\n");
        return 1;
    }

    const double pixels = (double)w * h;
    std::string options;
    for (const std::string& e : extra)
        options += " " + e;
    printf("lattix -0 a.png -1 b.png -o out.png -m %s -s 0.5%s, %d x %d frames\n", model.c_str(), options.c_str(), w,
           h);
    printf("%-26s %10s %12s\n", "", "peak MiB", "bytes/pixel");
    for (const char* gpu : {"-1", "0"})
    {
        std::vector<std::string> args = {LATTIX_PATH, "-0", "a.png", "-1", "b.png", "-o", "out.png", "-m", model,
                                         "-s", "0.5", "-g", gpu};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions run;
        run.cwd = dir.root;
        run.timeout_seconds = 3600;
        const RunResult r = run_process(args, run);
        const std::string label = std::string("program, -g ") + gpu;
        if (r.status != 0 || !messages(r.err).empty())
            printf("%-26s failed: %s\n", label.c_str(), r.err.c_str());
        else
            printf("%-26s %10.0f %12.1f\n", label.c_str(), r.max_rss_kb / 1024.0, r.max_rss_kb * 1024.0 / pixels);
    }

    // the CPU engine's own figure, with the program's default flags but -x
    // and -z as given
    bool spatial_tta = false, temporal_tta = false;
    for (const std::string& e : extra)
    {
        spatial_tta = spatial_tta || e == "-x";
        temporal_tta = temporal_tta || e == "-z";
    }
    Lattix engine(-1, spatial_tta, temporal_tta, false, 2, false, true, 32);
    if (engine.load(wide_from_bytes(model)) != 0)
        return 1;
    const double need = cpu_frame_need(engine, w, h);
    printf("%-26s %10.0f %12.1f\n", "CPU engine's estimate", need / (1024 * 1024), need / pixels);
    return 0;
}
