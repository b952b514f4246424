// CPU engine bench, on S x S frames (256 by default) of the shared fixture
// models made heavier by a branch of 3x3 convolutions (as a real model
// outweighs the engine's loops). Prints four tables; not a test.
//
//   bench_lattix_cpu [loops=5] [channels=8] [size=256] [threads=4]
//
// 1. Per generation: the CPU engine against the GPU engine (lavapipe).
// 2. The CPU engine with cpu_threads 1, 2, 4, 8.
// 3. -x against the plain path (eight variants: about 8x expected).
// 4. The share of a frame spent outside the networks: Lattix::process
//    against the same network runs alone, on inputs made beforehand.
// 5. The engine's loops alone, one call each, at the frame size.
// Wall times (min and mean over the loops) and process CPU time per frame.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cpu_planes.h"
#include "gpu.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "net.h"
#include "unicode.h"
#include "warp.h"

// The engine's switches as the tables name them: -x, -z and -u in this order, which the brace
// initialisers below rely on.
struct Mode
{
    bool spatial_tta;
    bool temporal_tta;
    bool half_res_flow;
};

// Each flag adds its own trailing space and the last one is cut off: -x with -z builds "-x -z "
// and returns "-x -z". With no flag set there is nothing to cut, hence the separate case.
static std::string mode_name(const Mode& m)
{
    std::string s = m.spatial_tta ? "-x " : "";
    s += m.temporal_tta ? "-z " : "";
    s += m.half_res_flow ? "-u " : "";
    return s.empty() ? "plain" : s.substr(0, s.size() - 1);
}

struct Bench
{
    int loops;
    int size;
    // Indexed by the generation number itself, so just entries 1, 2 and 4 are filled.
    std::string dirs[5]; // by generation
    Frame in0;
    Frame in1;
};

// A gpuid of -1 selects the CPU engine and 0 the first GPU. Returns null when the model does not
// load.
static std::unique_ptr<Lattix> make_engine(const Bench& b, int gpuid, int generation, const Mode& m, int threads)
{
    std::unique_ptr<Lattix> engine(new Lattix(gpuid, m.spatial_tta, m.temporal_tta, m.half_res_flow, threads,
                                              generation == 2, generation == 4, 32));
    if (load_lattix(*engine, wide_from_bytes(b.dirs[generation]), STORAGE_DEVICE) != 0)
        return nullptr;
    return engine;
}

// Lattix::process per frame; min_ms < 0 when the engine fails.
static LoopTiming time_engine(const Bench& b, int gpuid, int generation, const Mode& m, int threads)
{
    std::unique_ptr<Lattix> engine = make_engine(b, gpuid, generation, m, threads);
    if (!engine)
        return LoopTiming{-1, -1, -1};
    Frame out;
    bool failed = false;
    // run_lattix stands on the left of the || so that it still runs after a failure; the other way
    // round, later loops would be skipped and timed as nearly free.
    LoopTiming t = time_loops(b.loops, [&] { failed = run_lattix(*engine, b.in0, b.in1, 0.5f, out) != 0 || failed; });
    if (failed)
        t.min_ms = -1;
    return t;
}

// ---- the networks alone ----

struct CpuNets
{
    ncnn::Net flownet;
    ncnn::Net contextnet;
    ncnn::Net fusionnet;
};

// The engine's CPU option record.
static bool load_net(ncnn::Net& net, const std::string& dir, const char* name, int threads)
{
    // The options and the custom layer must be set before load_param and load_model, which prepare
    // the layers from them.
    net.opt.use_vulkan_compute = false;
    net.opt.use_fp16_packed = net.opt.use_fp16_storage = net.opt.use_fp16_arithmetic = false;
    net.opt.use_int8_storage = true;
    net.opt.num_threads = threads;
    net.register_custom_layer("lattix.Warp", Warp_layer_creator);
    return net.load_param((dir + "/" + name + ".param").c_str()) == 0
           && net.load_model((dir + "/" + name + ".bin").c_str()) == 0;
}

// A fixed pattern from 0 to just under scale, the same in each run of the bench. total() counts
// the padding between planes too, so the flat loop covers all of them.
static ncnn::Mat random_planes(int w, int h, int c, float scale)
{
    ncnn::Mat m(w, h, c);
    for (size_t i = 0; i < m.total(); i++)
        ((float*)m.data)[i] = scale * (float)((i * 2654435761u) % 1000) / 1000.f;
    return m;
}

// The network runs of one frame of the older generations, variant by
// variant, as the engine makes them (half-resolution resizing aside).
static int run_older(const CpuNets& n, bool g2, const Mode& m, const ncnn::Mat& p0, const ncnn::Mat& p1)
{
    static const char* const f[4] = {"f1", "f2", "f3", "f4"};
    // The eight variants all run on the same p0 and p1. The caller passes square planes, so a
    // transposed variant would have the same shape and cost. With -x and -z together this makes 8
    // * (2 + 2 + 2) = 48 network runs, against 4 for the plain mode.
    const int variants = m.spatial_tta ? 8 : 1;
    for (int k = 0; k < variants; k++)
    {
        ncnn::Mat flow, rflow;
        for (int order = 0; order < (m.temporal_tta ? 2 : 1); order++)
        {
            ncnn::Extractor ex = n.flownet.create_extractor();
            ex.input("input0", order ? p1 : p0);
            ex.input("input1", order ? p0 : p1);
            if (ex.extract("flow", order ? rflow : flow) != 0)
                return -1;
        }
        // Generation 1 gives the whole flow to both context runs; these assignments only share its
        // data. Generation 2 replaces them with planes 0-1 for the first frame and 2-3 for the
        // second.
        ncnn::Mat flow0 = flow, flow1 = flow;
        if (g2)
        {
            // owned copies: ncnn's light mode reads an input's reference count
            flow0 = flow.channel_range(0, 2).clone();
            flow1 = flow.channel_range(2, 2).clone();
        }
        ncnn::Mat c0[4], c1[4];
        for (int frame = 0; frame < 2; frame++)
        {
            ncnn::Extractor ex = n.contextnet.create_extractor();
            ex.input("input.1", frame ? p1 : p0);
            // Only the second frame of generation 1 goes in as flow.1; the other cases use flow.0.
            ex.input(frame && !g2 ? "flow.1" : "flow.0", frame ? flow1 : flow0);
            for (int i = 0; i < 4; i++)
                if (ex.extract(f[i], frame ? c1[i] : c0[i]) != 0)
                    return -1;
        }
        // The features do not depend on the order, so c0 and c1 are computed once and merely
        // change places here, along with the images and the flow.
        for (int order = 0; order < (m.temporal_tta ? 2 : 1); order++)
        {
            static const char* const names[8] = {"3", "4", "5", "6", "7", "8", "9", "10"};
            ncnn::Extractor ex = n.fusionnet.create_extractor();
            ex.input("img0", order ? p1 : p0);
            ex.input("img1", order ? p0 : p1);
            ex.input("flow", order ? rflow : flow);
            for (int i = 0; i < 4; i++)
            {
                // Blobs 3 to 6 belong to img0 and 7 to 10 to img1, so names[i] and names[4 + i]
                // must always take opposite frames.
                ex.input(names[i], order ? c1[i] : c0[i]);
                ex.input(names[4 + i], order ? c0[i] : c1[i]);
            }
            ncnn::Mat out;
            if (ex.extract("output", out) != 0)
                return -1;
        }
    }
    return 0;
}

// Generation 4: one run, or stage by stage (both orders with -z), per variant.
static int run_v4(const CpuNets& n, const Mode& m, const ncnn::Mat& p0, const ncnn::Mat& p1, const ncnn::Mat& map)
{
    static const char* const names[4] = {"flow0", "flow1", "flow2", "flow3"};
    // Without -x or -z nothing has to be done between the stages, so a single extraction runs the
    // whole network.
    if (!m.spatial_tta && !m.temporal_tta)
    {
        ncnn::Extractor ex = n.flownet.create_extractor();
        ex.input("in0", p0);
        ex.input("in1", p1);
        ex.input("in2", map);
        ncnn::Mat out;
        return ex.extract("out0", out);
    }
    const int variants = m.spatial_tta ? 8 : 1;
    const int orders = m.temporal_tta ? 2 : 1;
    // Four stage flows for each order of each variant, stored side by side. With -x and -z that is
    // 64 Mats, and variant 3 in order 1 starts at (3 * 2 + 1) * 4 = 28.
    std::vector<ncnn::Mat> flows((size_t)variants * orders * 4);
    // The stage is the outermost loop, so all variants and orders finish one stage before any
    // starts the next. -x with -z makes 5 * 8 * 2 = 80 extractions.
    for (int k = 0; k <= 4; k++)
    {
        for (int v = 0; v < variants; v++)
        {
            for (int order = 0; order < orders; order++)
            {
                ncnn::Mat* given = &flows[((size_t)v * orders + order) * 4];
                ncnn::Extractor ex = n.flownet.create_extractor();
                ex.input("in0", order ? p1 : p0);
                ex.input("in1", order ? p0 : p1);
                ex.input("in2", map);
                // Flows given as inputs are not computed again, so each extraction costs only its
                // own stage. Leaving one out would make the network rebuild it and inflate the
                // figure.
                for (int j = k - 1; j >= 0; j--)
                    ex.input(names[j], given[j]);
                ncnn::Mat out;
                // The last step must write to out: given has four entries, and given[4] would
                // already be the next order's or variant's flow0.
                if (ex.extract(k < 4 ? names[k] : "out0", k < 4 ? given[k] : out) != 0)
                    return -1;
            }
        }
    }
    return 0;
}

// The counterpart of time_engine: the same frame size, mode and thread count, with loading and
// making the inputs kept outside the timed loop. A negative min_ms marks a failure here too.
static LoopTiming time_networks(const Bench& b, int generation, const Mode& m, int threads)
{
    CpuNets n;
    const std::string& dir = b.dirs[generation];
    if (!load_net(n.flownet, dir, "flownet", threads)
        || (generation != 4
            && (!load_net(n.contextnet, dir, "contextnet", threads) || !load_net(n.fusionnet, dir, "fusionnet", threads))))
        return LoopTiming{-1, -1, -1};
    // Rounds up to a multiple of 32, so 256 stays and 300 becomes 320. The networks then see
    // planes of the padded size, not the frame's.
    const int W = (b.size + 31) / 32 * 32;
    const ncnn::Mat p0 = random_planes(W, W, 3, 1.f), p1 = random_planes(W, W, 3, 1.f);
    const ncnn::Mat map = random_planes(W, W, 1, 0.f);
    bool failed = false;
    LoopTiming t = time_loops(b.loops, [&] {
        failed = (generation == 4 ? run_v4(n, m, p0, p1, map) : run_older(n, generation == 2, m, p0, p1)) != 0 || failed;
    });
    if (failed)
        t.min_ms = -1;
    return t;
}

static void print_row(const char* label, const LoopTiming& t)
{
    // A negative minimum is the failure mark set by time_engine and time_networks, not a time.
    if (t.min_ms < 0)
        printf("%-28s failed\n", label);
    else
        printf("%-28s %9.1f %9.1f %9.1f\n", label, t.min_ms, t.mean_ms, t.cpu_ms);
}

static void print_loops(int size, int loops, int threads)
{
    const int W = (size + 31) / 32 * 32;
    const Frame frame = random_frame(size, size, 1);
    std::vector<unsigned char> bytes(frame.pixels.size());
    ncnn::Mat padded, variants[8], flows[8], reversed[8], pairs[8], outputs[8], sum, reversed_sum;
    // These two calls come before the timed list because each works on the result of the one
    // before: the variants are made from padded.
    pad_normalised(frame.pixels.data(), size, size, W, W, padded, 0, threads);
    make_tta_variants(padded, variants, 0, threads);
    for (int k = 0; k < 8; k++)
    {
        // The plane counts follow the loops they feed: 5 and 2 for the two averaging rows, 3 for a
        // colour output.
        flows[k] = random_planes(W, W, 5, 2.f);
        reversed[k] = random_planes(W, W, 5, 2.f);
        pairs[k] = random_planes(W, W, 2, 2.f);
        outputs[k] = random_planes(W, W, 3, 1.f);
    }
    // The functions capture this function's variables by reference, so the list must not be used
    // after it returns.
    struct Loop
    {
        const char* name;
        std::function<void()> run;
    };
    const Loop list[] = {
        {"pad and normalise", [&] { pad_normalised(frame.pixels.data(), size, size, W, W, padded, 0, threads); }},
        {"seven TTA variants", [&] { make_tta_variants(padded, variants, 0, threads); }},
        {"merge 5-plane flows", [&] { merge_temporal_flows(flows[0], reversed[0], threads); }},
        {"average 8 x 5-plane flows", [&] { average_tta_flows(flows, threads); }},
        {"average 8 x 2-plane flows", [&] { average_tta_flows(pairs, threads); }},
        {"crop one output", [&] {
             add_to_crop_sum(outputs[0], 0, size, size, sum, 0, threads);
             crop_sums_to_bytes(sum, 0, 1, bytes.data(), threads);
         }},
        {"crop 8 + 8 outputs", [&] {
             // Eight variants in both orders, so sixteen outputs are added up in two sums. The
             // single crop above passes no reversed sum and a count of 1 instead.
             for (int k = 0; k < 8; k++)
             {
                 add_to_crop_sum(outputs[k], k, size, size, sum, 0, threads);
                 add_to_crop_sum(outputs[k], k, size, size, reversed_sum, 0, threads);
             }
             crop_sums_to_bytes(sum, &reversed_sum, 8, bytes.data(), threads);
         }},
    };
    printf("%-28s %9s %9s %9s\n", "", "min", "mean", "cpu");
    for (const Loop& l : list)
        print_row(l.name, time_loops(loops, l.run));
}

int main(int argc, char** argv)
{
    // Line buffering makes each row appear as soon as it is measured, even when the output goes to
    // a file or a pipe.
    setvbuf(stdout, 0, _IOLBF, 0);
    Bench b;
    b.loops = argc > 1 ? atoi(argv[1]) : 5;
    const int channels = argc > 2 ? atoi(argv[2]) : 8;
    b.size = argc > 3 ? atoi(argv[3]) : 256;
    const int threads = argc > 4 ? atoi(argv[4]) : 4;
    b.in0 = random_frame(b.size, b.size, 1);
    b.in1 = random_frame(b.size, b.size, 2);

    const std::string base = (std::filesystem::temp_directory_path() / "bench_lattix_cpu_XXXXXX").string();
    std::vector<char> tmpl(base.begin(), base.end());
    // mkdtemp writes the directory's real name over the X's, so it needs a writable buffer, and
    // copying the string's range leaves out the terminating zero it also needs.
    tmpl.push_back(0);
    if (!mkdtemp(tmpl.data()))
        return 1;
    const std::string root = tmpl.data();
    for (int g : {1, 2, 4})
    {
        b.dirs[g] = root + "/g" + std::to_string(g);
        std::filesystem::create_directories(b.dirs[g]);
        if (!write_lattix_heavy_fixture(b.dirs[g], g, channels))
            return 1;
    }
    printf("frames %dx%d, loops %d, heavy branch of %d channels, cpu_threads %d (unless said)\n", b.size, b.size,
           b.loops, channels, threads);
    // Guards each use of device 0 below; without a GPU, table 1 prints its CPU rows only.
    const bool have_gpu = ncnn::get_gpu_count() > 0;
    const Mode plain = {false, false, false};

    printf("\n1. CPU engine against the GPU engine (%s), ms per frame\n",
           have_gpu ? ncnn::get_gpu_info(0).device_name() : "no GPU");
    printf("%-28s %9s %9s %9s\n", "", "min", "mean", "cpu");
    for (int g : {1, 2, 4})
    {
        const std::string label = "generation " + std::to_string(g);
        print_row((label + " CPU").c_str(), time_engine(b, -1, g, plain, threads));
        if (have_gpu)
            print_row((label + " GPU").c_str(), time_engine(b, 0, g, plain, 1));
    }

    printf("\n2. CPU engine by cpu_threads, ms per frame\n");
    printf("%-28s %9s %9s %9s\n", "", "min", "mean", "cpu");
    for (int g : {1, 4})
    {
        for (int t : {1, 2, 4, 8})
        {
            const std::string label = "generation " + std::to_string(g) + ", " + std::to_string(t) + " threads";
            print_row(label.c_str(), time_engine(b, -1, g, plain, t));
        }
    }

    printf("\n3. -x against the plain path (CPU engine), ms per frame\n");
    printf("%-28s %9s %9s %9s %7s\n", "", "min", "mean", "cpu", "ratio");
    for (int g : {1, 2, 4})
    {
        for (bool z : {false, true})
        {
            // The two modes differ in -x alone, with the same -z on both sides, so the ratio shows
            // the cost of the eight variants by themselves.
            const Mode base_mode = {false, z, false};
            const Mode tta_mode = {true, z, false};
            const LoopTiming a = time_engine(b, -1, g, base_mode, threads);
            const LoopTiming x = time_engine(b, -1, g, tta_mode, threads);
            const std::string label = "generation " + std::to_string(g) + (z ? " -z" : "");
            print_row((label + " plain").c_str(), a);
            printf("%-28s %9.1f %9.1f %9.1f %7.2f\n", (label + " -x").c_str(), x.min_ms, x.mean_ms, x.cpu_ms,
                   x.min_ms / a.min_ms);
        }
    }

    printf("\n4. Outside the networks (CPU engine): process against its network runs alone\n");
    printf("%-28s %9s %9s %9s %7s\n", "", "process", "networks", "outside", "share");
    // No mode here sets -u, because run_older always feeds the flow network full-size planes and
    // would not match such a frame.
    const Mode modes[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, false}};
    for (int g : {1, 2, 4})
    {
        for (const Mode& m : modes)
        {
            const LoopTiming p = time_engine(b, -1, g, m, threads);
            const LoopTiming n = time_networks(b, g, m, threads);
            const std::string label = "generation " + std::to_string(g) + " " + mode_name(m);
            // Uses the fastest loop of each side: 100 ms for process and 90 ms for the networks
            // print 10 ms outside and a share of 10%.
            printf("%-28s %9.1f %9.1f %9.1f %6.1f%%\n", label.c_str(), p.min_ms, n.min_ms, p.min_ms - n.min_ms,
                   100.0 * (p.min_ms - n.min_ms) / p.min_ms);
        }
    }

    printf("\n5. The CPU engine's loops, one call each, ms (%d threads)\n", threads);
    print_loops(b.size, b.loops, threads);

    std::filesystem::remove_all(root);
    return 0;
}
