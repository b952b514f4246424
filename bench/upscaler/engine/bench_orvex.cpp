// Upscaler engine bench: Orvex::process on a 512x512 image with the context
// model, plain and TTA, raw (int8s) and converted (fp16s) transfer, against
// the network alone on the same tiles. Prints a table; not a test.
//
//   bench_orvex [tilesize=100] [loops=3] [hidden=8]
//
// 100 is the tile size the program picks for a 1 GB heap budget (lavapipe);
// hidden 0 swaps the context model for a nearest x2 model, whose network
// costs next to nothing, to show the engine's own cost. On lavapipe,
// LP_NUM_THREADS=1 gives steadier figures on a busy machine.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "command.h"
#include "engine_models.h"
#include "gpu.h"
#include "orvex.h"
#include "unicode.h"

struct BenchMode
{
    const char* name;
    bool tta;
    bool raw;
};

// The engine's tiles, uploaded once, and the allocators the network runs with.
struct NetworkTiles
{
    const ncnn::VulkanDevice* vkdev;
    ncnn::VkAllocator* blob;
    ncnn::VkAllocator* staging;
    std::vector<ncnn::VkMat> tiles;
};

static int upload_tiles(const Orvex& engine, int w, int h, NetworkTiles& nt)
{
    nt.vkdev = engine.net.vulkan_device();
    nt.blob = nt.vkdev->acquire_blob_allocator();
    nt.staging = nt.vkdev->acquire_staging_allocator();
    ncnn::Option opt = engine.net.opt;
    opt.blob_vkallocator = opt.workspace_vkallocator = nt.blob;
    opt.staging_vkallocator = nt.staging;

    const int T = engine.tilesize;
    const int P = engine.tile_margin;
    ncnn::VkCompute cmd(nt.vkdev);
    for (int y0 = 0; y0 < h; y0 += T)
    {
        for (int x0 = 0; x0 < w; x0 += T)
        {
            ncnn::Mat tile_cpu(std::min(T, w - x0) + 2 * P, std::min(T, h - y0) + 2 * P, 3);
            tile_cpu.fill(0.5f);
            nt.tiles.push_back(ncnn::VkMat());
            cmd.record_upload(tile_cpu, nt.tiles.back(), opt); // cast to the network's storage
        }
    }
    return cmd.submit_and_wait();
}

static void release_tiles(NetworkTiles& nt)
{
    nt.tiles.clear();
    nt.vkdev->reclaim_blob_allocator(nt.blob);
    nt.vkdev->reclaim_staging_allocator(nt.staging);
}

// The engine's tile loop with only the network in it: one submission per
// tile, per variant with TTA, as process makes them.
static int run_network_alone(const Orvex& engine, const NetworkTiles& nt, bool tta)
{
    int ret = 0;
    ncnn::VkCompute cmd(nt.vkdev);
    for (const ncnn::VkMat& tile : nt.tiles)
    {
        for (int k = 0; k < (tta ? 8 : 1); k++)
        {
            ncnn::Extractor ex = engine.net.create_extractor();
            ex.set_blob_vkallocator(nt.blob);
            ex.set_workspace_vkallocator(nt.blob);
            ex.set_staging_vkallocator(nt.staging);
            ex.input("data", tile);
            ncnn::VkMat out;
            ret |= ex.extract("output", out, cmd);
            ret |= cmd.submit_and_wait();
            cmd.reset();
        }
    }
    return ret;
}

// Minimum wall and CPU time of a run.
struct Figures
{
    double wall_ms = 1e30;
    double cpu_ms = 1e30;
    double wall_avg_ms = 0.0;
};

template <typename F>
static void time_run(Figures& f, int loops, bool counted, F run)
{
    const double wall = now_ms();
    const double cpu = cpu_ms();
    run();
    if (!counted)
        return;
    f.wall_ms = std::min(f.wall_ms, now_ms() - wall);
    f.cpu_ms = std::min(f.cpu_ms, cpu_ms() - cpu);
    f.wall_avg_ms += (now_ms() - wall) / loops;
}

int main(int argc, char** argv)
{
    const int tilesize = argc > 1 ? atoi(argv[1]) : 100;
    const int loops = argc > 2 ? atoi(argv[2]) : 3;
    const int hidden = argc > 3 ? atoi(argv[3]) : 8;
    const int w = 512, h = 512, scale = 2;
    if (tilesize < 1 || loops < 1 || hidden < 0)
    {
        fprintf(stderr, "usage: bench_orvex [tilesize] [loops] [hidden]\n");
        return -1;
    }

    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() == 0)
    {
        fprintf(stderr, "no Vulkan device\n");
        return -1;
    }
    const int gpu = ncnn::get_default_gpu_index();

    const std::string base = "/tmp/bench_orvex_" + std::to_string(getpid());
    if (!write_model(hidden > 0 ? context_model(hidden) : nearest_model(scale), base + ".param", base + ".bin"))
    {
        fprintf(stderr, "cannot write %s.param\n", base.c_str());
        return -1;
    }

    std::vector<unsigned char> pixels = random_bytes((size_t)w * h * 3, 1);
    std::vector<unsigned char> outpixels((size_t)w * scale * h * scale * 3);
    ncnn::Mat inimage(w, h, (void*)pixels.data(), (size_t)3, 3);
    ncnn::Mat outimage(w * scale, h * scale, (void*)outpixels.data(), (size_t)3, 3);
    const double megapixels = (double)w * h / 1e6;

    const std::string model = hidden > 0 ? "context model (hidden " + std::to_string(hidden) + ")" : "nearest model";
    printf("%s, %dx%d BGR x%d, %s, tilesize %d, margin 10, %d loops\n\n",
           ncnn::get_gpu_info(gpu).device_name(), w, h, scale, model.c_str(), tilesize, loops);
    printf("| mode | transfer | process ms/MP (min / avg) | network alone ms/MP | outside network | process CPU ms/MP | network CPU ms/MP | outside network (CPU) |\n");
    printf("|---|---|---|---|---|---|---|---|\n");

    const BenchMode modes[] = {
        {"plain", false, true},
        {"plain", false, false},
        {"tta", true, true},
        {"tta", true, false},
    };
    for (const BenchMode& mode : modes)
    {
        Orvex engine(gpu, mode.tta);
        if (!mode.raw)
            engine.net.opt.use_int8_storage = engine.net.opt.use_int8_arithmetic = false;
        if (engine.load(wide_from_bytes(base + ".param"), wide_from_bytes(base + ".bin")) != 0)
            return -1;
        engine.scale = scale;
        engine.tilesize = tilesize;
        engine.tile_margin = 10;
        engine.quiet = true;

        NetworkTiles nt;
        int failed = upload_tiles(engine, w, h, nt);

        // alternate the two so that other load on the machine hits both alike;
        // the first round warms pipelines and allocator pools up
        Figures full, network;
        for (int i = 0; i <= loops && !failed; i++)
        {
            time_run(full, loops, i > 0, [&]() { failed |= engine.process(inimage, outimage); });
            time_run(network, loops, i > 0, [&]() { failed |= run_network_alone(engine, nt, mode.tta); });
        }
        release_tiles(nt);
        if (failed)
        {
            fprintf(stderr, "bench run failed\n");
            return -1;
        }

        printf("| %s | %s | %.0f / %.0f | %.0f | %.1f%% | %.0f | %.0f | %.1f%% |\n", mode.name, mode.raw ? "raw (int8s)" : "converted (fp16s)",
               full.wall_ms / megapixels, full.wall_avg_ms / megapixels, network.wall_ms / megapixels,
               100.0 * (full.wall_ms - network.wall_ms) / full.wall_ms,
               full.cpu_ms / megapixels, network.cpu_ms / megapixels,
               100.0 * (full.cpu_ms - network.cpu_ms) / full.cpu_ms);
    }

    remove((base + ".param").c_str());
    remove((base + ".bin").c_str());
    return 0;
}
