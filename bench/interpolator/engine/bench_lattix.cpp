// Interpolation engine bench: Lattix::process on 256x256 frames for each
// generation and mode (plain, -u, -z; generation 4 at t = 0.5), byte path
// and float path, against the same network runs alone on inputs already on
// the device. The difference is the engine's own share: its programs,
// helper layers, transfers and waits. Prints a table; not a test.
//
//   bench_lattix [loops=5] [channels=8]
//
// The fixture networks carry a branch of two 3x3 convolutions of `channels`
// channels each, so that they weigh more than the engine's own programs as a
// real model does (channels 0 leaves the bare fixture, to show the engine's
// cost alone). On lavapipe, LP_NUM_THREADS=1 gives steadier figures on a
// busy machine.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "command.h"
#include "gpu.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "unicode.h"
#include "warp.h"

// One row of the table. half_res_flow is -u and temporal_tta is -z; both the engine's constructor
// and the choice of network runs follow these fields.
struct BenchMode
{
    const char* name;
    int generation;
    bool half_res_flow;
    bool temporal_tta;
};

// ---- the networks alone ----

// One extractor run: inputs by blob name, outputs by blob name.
struct NetRun
{
    // Not owned: it points at a member of the Networks object whose runs vector holds this record.
    // The VkMats are counted references, so the inputs stay on the device as long as the run does.
    const ncnn::Net* net;
    std::vector<std::pair<std::string, ncnn::VkMat> > inputs;
    std::vector<std::string> outputs;
};

// The networks of one mode with the allocators and prepared inputs of their runs. The pointers
// stay null until prepare_networks has loaded the networks, so an object whose loading failed is
// destroyed without touching a device.
struct Networks
{
    ncnn::Net flownet;
    ncnn::Net contextnet;
    ncnn::Net fusionnet;
    const ncnn::VulkanDevice* vkdev;
    ncnn::VkAllocator* blob;
    ncnn::VkAllocator* staging;
    std::vector<NetRun> runs;

    Networks() : vkdev(0), blob(0), staging(0) {}
    ~Networks()
    {
        // The inputs in runs were allocated from blob, and members are destroyed only after this
        // body ends. Without the explicit clear they would be released after their allocator had
        // gone back to the device.
        runs.clear();
        if (blob)
            vkdev->reclaim_blob_allocator(blob);
        if (staging)
            vkdev->reclaim_staging_allocator(staging);
    }
};

static bool load_network(ncnn::Net& net, const std::string& dir, const char* name, const ncnn::Option& opt)
{
    // Options, device and custom layer must all be in place before load_param, which looks up
    // layer types by name and sets the layers up according to the options.
    net.opt = opt;
    net.set_vulkan_device(0);
    net.register_custom_layer("lattix.Warp", Warp_layer_creator);
    return net.load_param((dir + "/" + name + ".param").c_str()) == 0 && net.load_model((dir + "/" + name + ".bin").c_str()) == 0;
}

// Records one run into cmd; its outputs are appended to outputs.
static int record_run(const Networks& n, const NetRun& run, ncnn::VkCompute& cmd, std::vector<ncnn::VkMat>& outputs)
{
    // Only records: the device does nothing until the caller submits cmd. On failure, outputs may
    // already hold results of this run and an empty last entry.
    ncnn::Extractor ex = run.net->create_extractor();
    ex.set_blob_vkallocator(n.blob);
    ex.set_workspace_vkallocator(n.blob);
    ex.set_staging_vkallocator(n.staging);
    for (const auto& input : run.inputs)
        if (ex.input(input.first.c_str(), input.second) != 0)
            return -1;
    for (const std::string& name : run.outputs)
    {
        outputs.push_back(ncnn::VkMat());
        if (ex.extract(name.c_str(), outputs.back(), cmd) != 0)
            return -1;
    }
    return 0;
}

// Fills a blob with a fixed pattern in the range 0 to just under scale: element 1 gets 0.761 *
// scale, element 2 gets 0.522 * scale. There is no seed, so calls of equal shape and scale give
// equal values, and a scale of 0 gives zeros.
static ncnn::VkMat upload_random(const Networks& n, ncnn::VkCompute& cmd, int w, int h, int c, float scale)
{
    ncnn::Mat m(w, h, c);
    // total() includes the alignment gap between channels, so one flat loop reaches all channels
    // without stepping through them.
    for (size_t i = 0; i < m.total(); i++)
        ((float*)m.data)[i] = scale * (float)((i * 2654435761u) % 1000) / 1000.f;
    // Starts from flownet's options so that the upload uses the storage form of the networks.
    // Flownet must therefore be loaded, and both allocators acquired, before the first call.
    ncnn::Option opt = n.flownet.opt;
    opt.blob_vkallocator = n.blob;
    opt.workspace_vkallocator = n.blob;
    opt.staging_vkallocator = n.staging;
    ncnn::VkMat v;
    cmd.record_upload(m, v, opt);
    return v;
}

// Loads the networks as the engine does and lays out the runs one frame of
// the mode makes, with inputs of the right sizes made on the device first
// (the flows fed to the context and fusion networks are random; the work
// does not depend on their values).
static bool prepare_networks(Networks& n, const std::string& dir, const BenchMode& mode, StorageForm storage, int w, int h)
{
    ncnn::Option opt;
    opt.use_vulkan_compute = true;
    // With STORAGE_DEVICE both 16-bit and 8-bit storage are on; with STORAGE_NO_INT8 only the
    // 16-bit part stays, which is the row printed as "float".
    opt.use_fp16_packed = opt.use_fp16_storage = storage != STORAGE_NO_FP16;
    opt.use_fp16_arithmetic = false;
    opt.use_int8_storage = storage == STORAGE_DEVICE;
    if (!load_network(n.flownet, dir, "flownet", opt))
        return false;
    // Generation 4 has just the flownet here, so its directory is not asked for the other two.
    if (mode.generation != 4 && (!load_network(n.contextnet, dir, "contextnet", opt) || !load_network(n.fusionnet, dir, "fusionnet", opt)))
        return false;

    n.vkdev = n.flownet.vulkan_device();
    n.blob = n.vkdev->acquire_blob_allocator();
    n.staging = n.vkdev->acquire_staging_allocator();

    // Rounds up to a multiple of 32: 256 stays 256, while 257 would become 288.
    const int W = (w + 31) / 32 * 32;
    const int H = (h + 31) / 32 * 32;
    // All preparation goes into this one command buffer. The inputs hold no usable data until it
    // has been submitted and waited for, so each successful return path ends in submit_and_wait.
    ncnn::VkCompute cmd(n.vkdev);
    const ncnn::VkMat p0 = upload_random(n, cmd, W, H, 3, 1.f);
    const ncnn::VkMat p1 = upload_random(n, cmd, W, H, 3, 1.f);

    if (mode.generation == 4)
    {
        const ncnn::VkMat map = upload_random(n, cmd, W, H, 1, 0.f);
        if (!mode.temporal_tta)
        {
            n.runs.push_back({&n.flownet, {{"in0", p0}, {"in1", p1}, {"in2", map}}, {"out0"}});
            return cmd.submit_and_wait() == 0;
        }

        // stage by stage on both orders, each fed the earlier stages
        static const char* const names[4] = {"flow0", "flow1", "flow2", "flow3"};
        std::vector<ncnn::VkMat> flows;
        // Steps 0 to 3 extract flow0 to flow3 and step 4 extracts out0, each in both orders, which
        // makes ten runs. The extractor computes only what the requested blob still lacks, so with
        // flow1 and flow0 given, step 2 does the work of flow2 alone.
        for (int k = 0; k <= 4; k++)
        {
            for (int order = 0; order < 2; order++)
            {
                NetRun run = {&n.flownet, {{"in0", order ? p1 : p0}, {"in1", order ? p0 : p1}, {"in2", map}}, {k < 4 ? names[k] : "out0"}};
                for (int j = k - 1; j >= 0; j--)
                    run.inputs.push_back({names[j], flows[j]});
                n.runs.push_back(run);
            }
            if (k < 4)
            {
                std::vector<ncnn::VkMat> out;
                // Later stages need a flow of the right shape, so the run just added is also
                // recorded once here, outside the timed part. Both orders are then fed this same
                // flow, since only its size matters to the cost.
                if (record_run(n, n.runs.back(), cmd, out) != 0)
                    return false;
                flows.push_back(out[0]);
            }
        }
        return cmd.submit_and_wait() == 0;
    }

    // Generation 2 gives two 2-channel flows in one 4-channel blob; the context network takes 2
    // channels in either generation.
    const int flow_channels = mode.generation == 2 ? 4 : 2;
    const ncnn::VkMat flow = upload_random(n, cmd, W, H, flow_channels, 4.f);
    const ncnn::VkMat context_flow = upload_random(n, cmd, W, H, 2, 4.f);
    ncnn::VkMat in0 = p0;
    ncnn::VkMat in1 = p1;
    // With -u the flow network sees 128x128 inputs for a 256x256 frame, while the flow handed to
    // the fusion network keeps the full size. No resizing is recorded among the runs, so its cost
    // falls to the engine's share.
    if (mode.half_res_flow)
    {
        in0 = upload_random(n, cmd, W / 2, H / 2, 3, 1.f);
        in1 = upload_random(n, cmd, W / 2, H / 2, 3, 1.f);
    }

    n.runs.push_back({&n.flownet, {{"input0", in0}, {"input1", in1}}, {"flow"}});
    if (mode.temporal_tta)
        n.runs.push_back({&n.flownet, {{"input0", in1}, {"input1", in0}}, {"flow"}});

    const std::vector<std::string> features = {"f1", "f2", "f3", "f4"};
    NetRun context0 = {&n.contextnet, {{"input.1", p0}, {"flow.0", context_flow}}, features};
    // Generation 2 feeds both frames through flow.0, whereas generation 1 has a separate input,
    // flow.1, for the second frame.
    NetRun context1 = {&n.contextnet, {{"input.1", p1}, {mode.generation == 2 ? "flow.0" : "flow.1", context_flow}}, features};
    std::vector<ncnn::VkMat> f0;
    std::vector<ncnn::VkMat> f1;
    // Recorded once here to give the fusion runs their feature inputs. The timed runs compute the
    // features again, but fusion keeps reading these, so no run depends on another's output.
    if (record_run(n, context0, cmd, f0) != 0 || record_run(n, context1, cmd, f1) != 0)
        return false;
    n.runs.push_back(context0);
    n.runs.push_back(context1);

    // The second order swaps the images and their features, so the context network need not run
    // again: -z adds one flow run and one fusion run, six in all instead of four.
    for (int order = 0; order < (mode.temporal_tta ? 2 : 1); order++)
    {
        const std::vector<ncnn::VkMat>& a = order ? f1 : f0;
        const std::vector<ncnn::VkMat>& b = order ? f0 : f1;
        // Blobs 3 to 6 take the four features of the image given as img0, and 7 to 10 those of
        // img1; the two sets must be swapped together with the images.
        n.runs.push_back({&n.fusionnet,
                          {{"img0", order ? p1 : p0}, {"img1", order ? p0 : p1}, {"flow", flow},
                           {"3", a[0]}, {"4", a[1]}, {"5", a[2]}, {"6", a[3]}, {"7", b[0]}, {"8", b[1]}, {"9", b[2]}, {"10", b[3]}},
                          {"output"}});
    }
    return cmd.submit_and_wait() == 0;
}

// Records all runs into one command buffer and waits once, so the time holds recording and device
// work but no upload or download of frames. outputs keeps the results referenced until the wait is
// over.
static int run_networks(const Networks& n)
{
    ncnn::VkCompute cmd(n.vkdev);
    std::vector<ncnn::VkMat> outputs;
    for (const NetRun& run : n.runs)
        if (record_run(n, run, cmd, outputs) != 0)
            return -1;
    return cmd.submit_and_wait();
}

// ---- the table ----

int main(int argc, char** argv)
{
    // Clamped, so text that is not a number gives one loop here and, for the channels, the bare
    // fixture.
    const int loops = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int channels = argc > 2 ? std::max(0, atoi(argv[2])) : 8;
    const int w = 256;
    const int h = 256;

    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() < 1)
    {
        fprintf(stderr, "no Vulkan device\n");
        return 1;
    }

    const std::string base = std::filesystem::temp_directory_path().string() + "/bench_lattix_" + std::to_string(getpid());
    const BenchMode modes[] = {
        {"gen1", 1, false, false}, {"gen1 -u", 1, true, false}, {"gen1 -z", 1, false, true},
        {"gen2", 2, false, false}, {"gen2 -u", 2, true, false}, {"gen2 -z", 2, false, true},
        {"gen4 t=0.5", 4, false, false}, {"gen4 -z t=0.5", 4, false, true},
    };
    const StorageForm storages[] = {STORAGE_DEVICE, STORAGE_NO_INT8};

    printf("Lattix::process, %dx%d frames, %d loops, fixture networks with %d-channel 3x3 branches\n", w, h, loops, channels);
    printf("per frame: wall ms (fastest loop) and CPU ms (all threads; on lavapipe the device's work), and the\n"
           "engine's share outside the networks by each\n");
    printf("%-15s %-6s %10s %10s %10s %10s %9s %9s\n", "mode", "path", "engine", "nets", "engine", "nets", "outside", "outside");
    printf("%-15s %-6s %10s %10s %10s %10s %9s %9s\n", "", "", "wall", "wall", "cpu", "cpu", "wall", "cpu");

    const Frame in0 = random_frame(w, h, 1);
    const Frame in1 = random_frame(w, h, 2);
    for (const BenchMode& mode : modes)
    {
        const std::string dir = base + "/gen" + std::to_string(mode.generation);
        // The modes of one generation share a fixture directory, so it is written by the first of
        // them and found by the rest.
        if (!std::filesystem::exists(dir + "/flownet.bin"))
        {
            const bool written = channels > 0 ? write_lattix_heavy_fixture(dir, mode.generation, channels)
                                              : write_lattix_fixture(dir, mode.generation);
            if (!written)
            {
                fprintf(stderr, "cannot write %s\n", dir.c_str());
                return 1;
            }
        }

        for (StorageForm storage : storages)
        {
            // The engine lives only in this block, so its device memory and threads are gone
            // before the bare networks are loaded and timed.
            LoopTiming engine_time;
            {
                Lattix engine(0, false, mode.temporal_tta, mode.half_res_flow, 1, mode.generation == 2, mode.generation == 4, 32);
                if (load_lattix(engine, wide_from_bytes(dir), storage) != 0)
                    return 1;
                Frame out;
                int failures = 0;
                // Failures are counted inside the loop and looked at afterwards, so that a single
                // failed frame rejects the timing.
                engine_time = time_loops(loops, [&]() { failures += run_lattix(engine, in0, in1, 0.5f, out) != 0; });
                if (failures)
                {
                    fprintf(stderr, "%s: process failed\n", mode.name);
                    return 1;
                }
            }

            LoopTiming nets_time;
            {
                Networks networks;
                if (!prepare_networks(networks, dir, mode, storage, w, h))
                {
                    fprintf(stderr, "%s: the networks alone failed\n", mode.name);
                    return 1;
                }
                nets_time = time_loops(loops, [&]() { run_networks(networks); });
            }

            // The share is what remains after the networks, relative to the engine: 50 ms against
            // 40 ms gives 20%. When the two are close, noise can make it negative.
            printf("%-15s %-6s %10.1f %10.1f %10.1f %10.1f %8.1f%% %8.1f%%\n", mode.name, storage == STORAGE_DEVICE ? "byte" : "float",
                   engine_time.min_ms, nets_time.min_ms, engine_time.cpu_ms, nets_time.cpu_ms,
                   100.0 * (engine_time.min_ms - nets_time.min_ms) / engine_time.min_ms,
                   100.0 * (engine_time.cpu_ms - nets_time.cpu_ms) / engine_time.cpu_ms);
        }
    }

    std::filesystem::remove_all(base);
    ncnn::destroy_gpu_instance();
    return 0;
}
