// The Warp layer on the CPU and the Vulkan device: its sampling rule at the
// edges, its three GPU programs by direct dispatch against the CPU loop, as a
// layer of a small network, its refusals, and its shared compiled programs.
// Every result is checked against a plain C++ warp written from the rule.
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"
#include "gpu.h"
#include "mat.h"
#include "model_writer.h"
#include "net.h"
#include "warp.h"
#include "warp_reference.h"

// ---------------------------------------------------------------------------
// plain tensors and the reference

// w x h x c floats, plane after plane, rows packed.
struct Planes
{
    // Index of (q, y, x) is (q * h + y) * w + x: in a 13 x 7 tensor at(1, 2, 3) is (7 + 2) * 13 +
    // 3 = 120. The size_t cast comes first so that the product is not formed in int.
    int w, h, c;
    std::vector<float> v;
    float at(int q, int y, int x) const { return v[((size_t)q * h + y) * w + x]; }
    float& at(int q, int y, int x) { return v[((size_t)q * h + y) * w + x]; }
};

// Calls value with plane, row and column in that order. Flows are built with it too, with plane 0
// as the horizontal and plane 1 as the vertical displacement in pixels.
static Planes make_planes(int w, int h, int c, const std::function<float(int, int, int)>& value)
{
    Planes p{w, h, c, std::vector<float>((size_t)w * h * c)};
    for (int q = 0; q < c; q++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p.at(q, y, x) = value(q, y, x);
    return p;
}

// Values in 0 .. 1 that differ from every neighbour.
static Planes test_image(int w, int h, int c)
{
    return make_planes(w, h, c, [](int q, int y, int x) {
        // 101 is prime and 37, 91 and 53 are no multiples of it, so one step in x, y or q always
        // changes the remainder. Along the first row the values run 0, 0.37, 0.74, 0.10, so a
        // sample taken one pixel off shows up well above the tolerances.
        return (float)(((x * 37 + y * 91 + q * 53) % 101) / 100.0);
    });
}

// Gives the float that a half tensor really holds for v, since host_tensor and from_host_tensor
// use the same two conversions.
static float round_half(float v)
{
    return ncnn::float16_to_float32(ncnn::float32_to_float16(v));
}

// Takes its argument by value, so the caller's tensor keeps its full precision unless the result
// is assigned back to it.
static Planes rounded_to_half(Planes p)
{
    for (float& v : p.v)
        v = round_half(v);
    return p;
}

// Largest absolute difference of two tensors. Unequal shapes give INFINITY, which exceeds every
// tolerance, so a wrongly sized output fails the comparison instead of being read out of range.
static float max_difference(const Planes& a, const Planes& b)
{
    if (a.w != b.w || a.h != b.h || a.c != b.c)
        return INFINITY;
    float d = 0.f;
    for (size_t i = 0; i < a.v.size(); i++)
    {
        const float diff = fabsf(a.v[i] - b.v[i]);
        // Needed because std::max(d, diff) compares d < diff, which is false for a NaN and would
        // silently keep the old d. Two infinities of the same sign also subtract to NaN and end
        // here.
        if (diff != diff)
            return INFINITY; // a NaN on one side
        d = std::max(d, diff);
    }
    return d;
}

// ncnn's float32 tensor of elempack 1, and back.
static ncnn::Mat to_mat(const Planes& p)
{
    // ncnn pads each channel to a multiple of 16 bytes: 13 x 7 floats take 364 bytes and get 368,
    // a step of 92 values instead of 91. The copy therefore goes channel by channel and not in one
    // block.
    ncnn::Mat m(p.w, p.h, p.c);
    for (int q = 0; q < p.c; q++)
        memcpy(m.channel(q), &p.v[(size_t)q * p.w * p.h], (size_t)p.w * p.h * sizeof(float));
    return m;
}

// Drops the channel padding again. The tensor must hold 4-byte floats with elempack 1, because the
// element size is not looked at.
static Planes from_mat(const ncnn::Mat& m)
{
    Planes p{m.w, m.h, m.c, std::vector<float>((size_t)m.w * m.h * m.c)};
    for (int q = 0; q < m.c; q++)
        memcpy(&p.v[(size_t)q * m.w * m.h], m.channel(q), (size_t)m.w * m.h * sizeof(float));
    return p;
}

// ---------------------------------------------------------------------------
// storage variants

enum Backend
{
    CPU,
    GPU_FP32,        // fp32 tensors
    GPU_FP16_PACKED, // packed halves without 16-bit storage
    GPU_FP16S,       // fp16 storage, fp32 arithmetic (the engine's record)
    GPU_FP16SA,      // fp16 storage and arithmetic
};

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
static const char* backend_name(Backend b)
{
    switch (b)
    {
    case CPU: return "cpu";
    case GPU_FP32: return "fp32";
    case GPU_FP16_PACKED: return "fp16packed";
    case GPU_FP16S: return "fp16s";
    default: return "fp16sa";
    }
}

// Decides two things that must agree: whether a test rounds its inputs first, and whether host
// tensors carry 2 or 4 bytes per value.
static bool uses_halves(Backend b)
{
    return b == GPU_FP16_PACKED || b == GPU_FP16S || b == GPU_FP16SA;
}

// Sets the storage flags; the device (lavapipe) has every feature, so ncnn's
// sanitising changes nothing.
static void apply_backend(ncnn::Option& opt, Backend b)
{
    opt.use_vulkan_compute = b != CPU;
    // The flags build on each other: fp16 storage also sets packed, and fp16 arithmetic sets all
    // three.
    opt.use_fp16_packed = b == GPU_FP16_PACKED || b == GPU_FP16S || b == GPU_FP16SA;
    opt.use_fp16_storage = b == GPU_FP16S || b == GPU_FP16SA;
    opt.use_fp16_arithmetic = b == GPU_FP16SA;
}

// Output error allowed against the reference computed on the same (for
// halves: rounded) inputs.
static float tolerance(Backend b)
{
    // Image values lie in 0 .. 1, where neighbouring halves are at most 2^-11 apart, so storing a
    // result costs at most 2^-12, about 0.00024. With fp16 arithmetic the intermediate steps round
    // as well, hence the wider limit.
    switch (b)
    {
    case CPU: return 1e-5f;
    case GPU_FP32: return 1e-5f;
    case GPU_FP16SA: return 4e-3f;
    default: return 1e-3f; // one rounding of the stored result
    }
}

// Lets the GPU tests skip instead of fail on a machine without a Vulkan device.
static bool have_gpu()
{
    return ncnn::get_gpu_count() > 0;
}

// ---------------------------------------------------------------------------
// running the layer by hand

static int run_cpu(const Planes& image, const ncnn::Mat& flow, Planes& out, int threads = 2)
{
    // Runs the layer without a net and without create_pipeline, which the CPU path does not need
    // here. The flow arrives as a Mat and not as Planes so that tests can pass views with an odd
    // channel step or an empty tensor. On failure out stays as it was.
    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    ncnn::Option opt;
    opt.num_threads = threads;
    std::vector<ncnn::Mat> bottoms(2), tops(1);
    bottoms[0] = to_mat(image);
    // Assigning a Mat shares its data and copies the header, so a view's own c and cstep reach the
    // layer.
    bottoms[1] = flow;
    int ret = warp->forward(bottoms, tops, opt);
    if (ret == 0)
        out = from_mat(tops[0]);
    return ret;
}

// Host bytes of a GPU tensor: channels grouped elempack at a time, values
// as float32 or as IEEE halves.
static ncnn::Mat host_tensor(const Planes& p, int elempack, bool halves)
{
    // p.c must be a multiple of elempack; otherwise the division below drops the remainder and the
    // loop writes past the last channel. dispatch_cases lists only pairs that divide evenly.
    const size_t value_size = halves ? 2 : 4;
    ncnn::Mat m;
    // The element size passed to create covers a whole packed element: eight halves make 16 bytes,
    // four floats also 16.
    m.create(p.w, p.h, p.c / elempack, value_size * elempack, elempack);
    for (int q = 0; q < p.c; q++)
    {
        unsigned char* plane = (unsigned char*)m.channel(q / elempack).data;
        for (int i = 0; i < p.w * p.h; i++)
        {
            const float v = p.v[(size_t)q * p.w * p.h + i];
            // Plain channel q lands in packed channel q / elempack at lane q % elempack. With
            // elempack 4 and halves, channel 5 is lane 1 of packed channel 1, and its pixel 2
            // starts at byte (2 * 4 + 1) * 2 = 18.
            unsigned char* dst = plane + ((size_t)i * elempack + q % elempack) * value_size;
            if (halves)
            {
                unsigned short h = ncnn::float32_to_float16(v);
                memcpy(dst, &h, 2);
            }
            else
                memcpy(dst, &v, 4);
        }
    }
    return m;
}

// Inverse of host_tensor: spreads the lanes over m.c * elempack plain planes. The halves flag must
// be the one the tensor was made with, as it sets the stride through the bytes.
static Planes from_host_tensor(const ncnn::Mat& m, bool halves)
{
    const int elempack = m.elempack;
    const size_t value_size = halves ? 2 : 4;
    Planes p{m.w, m.h, m.c * elempack, std::vector<float>((size_t)m.w * m.h * m.c * elempack)};
    for (int q = 0; q < p.c; q++)
    {
        const unsigned char* plane = (const unsigned char*)m.channel(q / elempack).data;
        for (int i = 0; i < p.w * p.h; i++)
        {
            const unsigned char* src = plane + ((size_t)i * elempack + q % elempack) * value_size;
            float v;
            if (halves)
            {
                unsigned short h;
                memcpy(&h, src, 2);
                v = ncnn::float16_to_float32(h);
            }
            else
                memcpy(&v, src, 4);
            p.v[(size_t)q * p.w * p.h + i] = v;
        }
    }
    return p;
}

// How the flow reaches the GPU layer.
enum FlowLayout
{
    FLOW_PLANES,      // two planes, elempack 1
    FLOW_PACKED,      // four channels of elempack 4: dx and dy side by side
    FLOW_WIDE_STEP,   // channels 0 and 2 of a four-plane tensor, as a view
};

static const char* flow_layout_name(FlowLayout f)
{
    return f == FLOW_PLANES ? "planes" : f == FLOW_PACKED ? "packed" : "widestep";
}

// One device, its allocators and an option record of a storage variant.
struct Gpu
{
    // The device belongs to ncnn, while the two allocators are on loan until the destructor
    // returns them. Tensors and commands that use them must be gone by then, so the tests declare
    // their Gpu ahead of those.
    const ncnn::VulkanDevice* vkdev;
    ncnn::VkAllocator* blob;
    ncnn::VkAllocator* staging;
    ncnn::Option opt;

    explicit Gpu(Backend b)
    {
        vkdev = ncnn::get_gpu_device(ncnn::get_default_gpu_index());
        blob = vkdev->acquire_blob_allocator();
        staging = vkdev->acquire_staging_allocator();
        // Sets the storage flags only; the device index and allocators below are filled in by hand
        // because no ncnn::Net does it for a layer driven directly.
        apply_backend(opt, b);
        opt.vulkan_device_index = vkdev->info.device_index();
        opt.blob_vkallocator = blob;
        opt.workspace_vkallocator = blob;
        opt.staging_vkallocator = staging;
    }
    ~Gpu()
    {
        // Runs after the locals declared later in the same scope have been destroyed, so their
        // buffers are back in the allocators before these are handed in.
        vkdev->reclaim_blob_allocator(blob);
        vkdev->reclaim_staging_allocator(staging);
    }
};

// Uploads image (at elempack) and flow (in the given layout), runs the
// layer's GPU forward and downloads the result. Returns forward's result.
static int run_gpu(Backend b, const Planes& image, int elempack, const Planes& flow, FlowLayout layout, Planes& out)
{
    // Declared first and so destroyed last: the layer and tensors below draw on its device and
    // allocators.
    Gpu gpu(b);
    const bool halves = uses_halves(b);

    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    // A net would set the device while loading. Here it has to be in place before create_pipeline.
    warp->vkdev = gpu.vkdev;
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns int.
    EXPECT_EQ(warp->create_pipeline(gpu.opt), 0);

    // the flow as a tensor of its layout
    Planes flow4 = make_planes(flow.w, flow.h, 4, [&](int q, int y, int x) {
        // Channels that the layer must not read hold 1e4. Taken as a displacement it would push
        // the sample to the picture's edge and spoil the result, and it still fits in a half,
        // whose largest value is 65504.
        if (layout == FLOW_WIDE_STEP)
            return q == 0 ? flow.at(0, y, x) : q == 2 ? flow.at(1, y, x) : 1e4f;
        return q < 2 ? flow.at(q, y, x) : 1e4f;
    });
    // Packed turns the four channels of flow4 into one channel of four lanes, dx in lane 0 and dy
    // in lane 1. The wide-step tensor is uploaded as four separate planes and narrowed to a view
    // after the upload.
    ncnn::Mat flow_host = layout == FLOW_PLANES ? host_tensor(flow, 1, halves)
                          : layout == FLOW_PACKED ? host_tensor(flow4, 4, halves)
                                                  : host_tensor(flow4, 1, halves);

    int ret;
    {
        // The inner block ends the command and its tensors before destroy_pipeline is called
        // below.
        ncnn::VkCompute cmd(gpu.vkdev);
        std::vector<ncnn::VkMat> bottoms(2), tops(1);
        // record_clone moves the bytes as they are, so the layer sees exactly the element size and
        // packing built by host_tensor. record_upload would choose a packing and a cast from the
        // options.
        cmd.record_clone(host_tensor(image, elempack, halves), bottoms[0], gpu.opt);
        cmd.record_clone(flow_host, bottoms[1], gpu.opt);
        if (layout == FLOW_WIDE_STEP)
        {
            // Edits the header alone; the buffer keeps its four planes. With a step of s, channel
            // 1 of the view starts at 2 * s, which is plane 2, where dy was put. A program that
            // derives the step from w * h reads the poisoned plane 1 instead.
            bottoms[1].c = 2;
            bottoms[1].cstep *= 2;
        }

        // Only records the work. The result has no contents until submit_and_wait returns, which
        // is why out is filled after it.
        ret = warp->forward(bottoms, tops, cmd, gpu.opt);
        ncnn::Mat result;
        if (ret == 0)
            cmd.record_clone(tops[0], result, gpu.opt);
        // Submitted even when forward has failed, because the uploads are already recorded.
        EXPECT_EQ(cmd.submit_and_wait(), 0);
        if (ret == 0)
        {
            // The output must keep the packing of the image; from_host_tensor then unpacks it.
            EXPECT_EQ(tops[0].elempack, elempack);
            out = from_host_tensor(result, halves);
        }
    }
    warp->destroy_pipeline(gpu.opt);
    return ret;
}

// ---------------------------------------------------------------------------
// the sampling rule at its edges

struct SamplingCase
{
    // The name ends up in the test name, so it is limited to letters, digits and underscores.
    const char* name;
    // Returns dx for q = 0 and dy for q = 1.
    std::function<float(int q, int y, int x)> flow;
    // the value the rule must give, or null to rely on the reference alone
    std::function<float(const Planes& image, int q, int y, int x)> expected;
};

// Built anew on each call. The test parameter is an index into this list, so its order must be the
// same in every call; a new entry is picked up by the range in the instantiation.
static std::vector<SamplingCase> sampling_cases()
{
    std::vector<SamplingCase> cases;
    cases.push_back({"zero", [](int, int, int) { return 0.f; },
                     [](const Planes& im, int q, int y, int x) { return im.at(q, y, x); }});
    // The flow is added to the pixel's own position, so dx = 1 fetches the right neighbour. In a
    // row of 19 pixels, x = 18 would read column 19 and is held at 18.
    cases.push_back({"one_right", [](int q, int, int) { return q == 0 ? 1.f : 0.f; },
                     [](const Planes& im, int q, int y, int x) { return im.at(q, y, std::min(x + 1, im.w - 1)); }});
    cases.push_back({"one_down", [](int q, int, int) { return q == 1 ? 1.f : 0.f; },
                     [](const Planes& im, int q, int y, int x) { return im.at(q, std::min(y + 1, im.h - 1), x); }});
    // Positions far outside are clamped and not wrapped or filled with zero: each row takes the
    // value of its first column.
    cases.push_back({"far_left", [](int q, int, int) { return q == 0 ? -1000.f : 0.f; },
                     [](const Planes& im, int q, int y, int) { return im.at(q, y, 0); }});
    // Clamps both axes at once in opposite directions, giving the top right corner everywhere. A
    // swap of dx and dy would give the bottom left one.
    cases.push_back({"far_up_right", [](int q, int, int) { return q == 0 ? 1000.f : -1000.f; },
                     [](const Planes& im, int q, int, int) { return im.at(q, 0, im.w - 1); }});
    cases.push_back({"infinite_down_left", [](int q, int, int) { return q == 0 ? -INFINITY : INFINITY; },
                     [](const Planes& im, int q, int, int) { return im.at(q, im.h - 1, 0); }});
    cases.push_back({"half_right", [](int q, int, int) { return q == 0 ? 0.5f : 0.f; },
                     [](const Planes& im, int q, int y, int x) {
                         // Halfway between two pixels both weigh one half. In the last column the
                         // right neighbour is clamped to the pixel itself, so the blend returns it
                         // unchanged.
                         return x == im.w - 1 ? im.at(q, y, x) : (im.at(q, y, x) + im.at(q, y, x + 1)) / 2;
                     }});
    cases.push_back({"fractional", [](int q, int y, int x) {
                         // Gives -11 .. 10 or 11 times 0.137, thus displacements between -1.507
                         // and 1.507 of both signs, mostly off the pixel grid.
                         return (float)((((x * 7 + y * 13 + q * 5) % 23) - 11) * 0.137);
                     },
                     nullptr});
    cases.push_back({"negative_past_edges", [](int q, int y, int x) {
                         // Ranges from -2.75 down to -2.75 - 0.31 * 8 = -5.23, so pixels near the
                         // left and top edges sample from outside the picture with a fractional
                         // part.
                         return (float)(-2.75 - 0.31 * ((x + 2 * y + q) % 9));
                     },
                     nullptr});
    return cases;
}

class WarpSampling : public ::testing::TestWithParam<std::tuple<Backend, int>>
{
};

TEST_P(WarpSampling, FollowsTheRule)
{
    // The CPU case runs on every machine; only the GPU variants depend on a device.
    const Backend backend = std::get<0>(GetParam());
    const SamplingCase c = sampling_cases()[std::get<1>(GetParam())];
    if (backend != CPU && !have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    const int w = 19, h = 11, channels = 3;
    Planes image = test_image(w, h, channels);
    Planes flow = make_planes(w, h, 2, c.flow);
    if (uses_halves(backend))
    {
        // The layer gets its inputs as halves, and the reference must start from the same values.
        // Otherwise the rounding of the inputs would count as an error of the layer: a flow value
        // between 1 and 2 can shift by up to 2^-11.
        image = rounded_to_half(image);
        flow = rounded_to_half(flow);
    }

    Planes out;
    const int ret = backend == CPU ? run_cpu(image, to_mat(flow), out)
                                   : run_gpu(backend, image, 1, flow, FLOW_PLANES, out);
    // ASSERT, because after a failure out has no contents to compare.
    ASSERT_EQ(ret, 0);

    // the rule's own weights are infinite for an infinite flow
    bool finite = true;
    // For the infinite case the reference is skipped and the expected function below is the sole
    // check of the values.
    for (float v : flow.v)
        finite = finite && std::isfinite(v);
    if (finite)
    {
        EXPECT_LE(max_difference(out, reference_warp(image, flow)), tolerance(backend));
    }
    if (c.expected)
    {
        Planes expected = make_planes(w, h, channels, [&](int q, int y, int x) { return c.expected(image, q, y, x); });
        EXPECT_LE(max_difference(out, expected), tolerance(backend));
        if (backend == CPU && std::string(c.name) == "zero")
        {
            EXPECT_EQ(out.v, image.v); // alpha = beta = 0 picks the pixel itself
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WarpSampling,
                         ::testing::Combine(::testing::Values(CPU, GPU_FP32, GPU_FP16_PACKED, GPU_FP16S, GPU_FP16SA),
                                            ::testing::Range(0, (int)sampling_cases().size())),
                         [](const ::testing::TestParamInfo<WarpSampling::ParamType>& info) {
                             // Gives names such as fp16s_half_right. They must be unique within
                             // the suite, so two sampling cases may not share a name.
                             return std::string(backend_name(std::get<0>(info.param))) + "_"
                                    + sampling_cases()[std::get<1>(info.param)].name;
                         });

// ---------------------------------------------------------------------------
// the three GPU programs against the CPU loop

struct DispatchCase
{
    // Must be a multiple of elempack, see host_tensor.
    int channels;
    int elempack;
    FlowLayout flow;
};

class WarpDispatch : public ::testing::TestWithParam<std::tuple<Backend, DispatchCase>>
{
};

TEST_P(WarpDispatch, MatchesTheCpuLoop)
{
    const Backend backend = std::get<0>(GetParam());
    const DispatchCase dc = std::get<1>(GetParam());
    if (!have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    // 13 x 7: plane sizes that are no multiple of 16 bytes, so image, flow
    // and output channel steps differ between packings
    const int w = 13, h = 7;
    Planes image = test_image(w, h, dc.channels);
    Planes flow = make_planes(w, h, 2, [](int q, int y, int x) {
        // Displacements from -8 * 0.41 = -3.28 to 3.28. On a picture 7 rows high, many samples
        // cross an edge.
        return (float)((((x * 5 + y * 3 + q * 7) % 17) - 8) * 0.41);
    });
    if (uses_halves(backend))
    {
        image = rounded_to_half(image);
        flow = rounded_to_half(flow);
    }

    Planes gpu_out, cpu_out;
    ASSERT_EQ(run_gpu(backend, image, dc.elempack, flow, dc.flow, gpu_out), 0);
    // The CPU loop gets the same rounded inputs, but the flow always as two plain planes, whatever
    // layout the GPU was given.
    ASSERT_EQ(run_cpu(image, to_mat(flow), cpu_out), 0);
    EXPECT_LE(max_difference(gpu_out, cpu_out), tolerance(backend));
    // Checking the CPU loop against the reference as well tells which side is wrong when the GPU
    // comparison fails.
    EXPECT_LE(max_difference(cpu_out, reference_warp(image, flow)), 1e-5f);
}

static std::vector<DispatchCase> dispatch_cases()
{
    // The loops give nine cases: 3 channels with elempack 1, 8 and 16 with 1, 4 and 8, and 12 with
    // 1 and 4, as 12 % 8 leaves 4.
    std::vector<DispatchCase> cases;
    const int channels[] = {3, 8, 12, 16};
    for (int c : channels)
        for (int pack : {1, 4, 8})
            if (c % pack == 0)
                cases.push_back({c, pack, FLOW_PLANES});
    // The other two flow layouts are spread over the packings, so that elempack 1, 4 and 8 each
    // meet a flow that is not two adjacent planes.
    cases.push_back({8, 4, FLOW_PACKED});
    cases.push_back({8, 8, FLOW_WIDE_STEP});
    cases.push_back({3, 1, FLOW_WIDE_STEP});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, WarpDispatch,
                         ::testing::Combine(::testing::Values(GPU_FP32, GPU_FP16_PACKED, GPU_FP16S, GPU_FP16SA),
                                            ::testing::ValuesIn(dispatch_cases())),
                         [](const ::testing::TestParamInfo<WarpDispatch::ParamType>& info) {
                             // Gives names such as fp32_c8_pack4_flowpacked. Each field of the
                             // case has to appear, or two cases could end up with the same name.
                             const DispatchCase& dc = std::get<1>(info.param);
                             return std::string(backend_name(std::get<0>(info.param))) + "_c"
                                    + std::to_string(dc.channels) + "_pack" + std::to_string(dc.elempack) + "_flow"
                                    + flow_layout_name(dc.flow);
                         });

// ---------------------------------------------------------------------------
// the CPU loop on a flow view whose channel step is not its own plane size

TEST(WarpCpu, ReadsTheFlowAtItsOwnChannelStep)
{
    const int w = 13, h = 7;
    const Planes flow = make_planes(w, h, 2, [](int q, int y, int x) { return (float)((x + 2 * y + q) % 5) * 0.7f - 1.4f; });

    // channels 0 and 2 of a four-channel tensor, the others poisoned
    ncnn::Mat wide(w, h, 4);
    // Must come before the two copies, which it would overwrite. It also fills the padding behind
    // each plane, so a read at w * h instead of the channel step hits 1e4 too.
    wide.fill(1e4f);
    memcpy(wide.channel(0), &flow.v[0], (size_t)w * h * sizeof(float));
    memcpy(wide.channel(2), &flow.v[(size_t)w * h], (size_t)w * h * sizeof(float));
    // Shares the data with wide; the two changes below touch only this header. For 13 x 7 the step
    // grows from 92 to 184 values, so channel 1 of the view is channel 2 of wide.
    ncnn::Mat view = wide;
    view.c = 2;
    view.cstep *= 2;

    // also more threads than channels, and blocks of unequal size
    for (int channels : {1, 3, 8})
    {
        const Planes image = test_image(w, h, channels);
        // The thread count must not influence the result. Three threads for eight channels cannot
        // divide the work evenly, and eight threads for one channel leave most without any.
        for (int threads : {1, 3, 8})
        {
            Planes out;
            ASSERT_EQ(run_cpu(image, view, out, threads), 0);
            EXPECT_LE(max_difference(out, reference_warp(image, flow)), 1e-5f) << channels << " channels, " << threads << " threads";
        }
    }
}

TEST(WarpCpu, NonFiniteFlowsStayInsideThePicture)
{
    // NaN counts as no displacement; infinities reach the far edge
    const int w = 9, h = 5;
    const Planes image = test_image(w, h, 2);
    const float values[] = {NAN, INFINITY, -INFINITY};
    for (float v : values)
    {
        Planes out;
        ASSERT_EQ(run_cpu(image, to_mat(make_planes(w, h, 2, [&](int q, int, int) { return q == 0 ? v : 0.f; })), out), 0);
        // The comparison is false for a NaN, so NaN expects column 0 just as negative infinity
        // does: each pixel of a row equals the row's first. Positive infinity expects the last
        // column.
        const int column = v > 0 ? w - 1 : 0;
        const Planes expected = make_planes(w, h, 2, [&](int q, int y, int) { return image.at(q, y, column); });
        // Exact equality, without a tolerance: the output must be the edge pixel itself and not a
        // blend that comes close to it.
        EXPECT_EQ(out.v, expected.v) << v;
    }
}

// ---------------------------------------------------------------------------
// as a layer of a network: Input image, Input flow, lattix.Warp

static std::vector<ModelLayer> warp_model()
{
    std::vector<ModelLayer> layers;
    layers.push_back(input_layer("image"));
    layers.push_back(input_layer("flow"));
    // The order of the inputs matters: the layer takes the image as its first tensor and the flow
    // as its second. The blob names are the ones run_net feeds and extracts.
    layers.push_back(ModelLayer{"lattix.Warp", "warp0", {"image", "flow"}, {"warped"}, "", {}});
    return layers;
}

// Loads the warp model into net with the backend's options; false (with a
// test failure) when loading fails.
static bool load_warp_net(ncnn::Net& net, Backend backend)
{
    // The process id keeps test processes that run side by side from overwriting each other's
    // files. Within one process the names repeat, and each load writes the files afresh.
    const std::string base = ::testing::TempDir() + "warp_net_" + std::to_string(getpid());
    const std::string param_path = base + ".param";
    const std::string bin_path = base + ".bin";
    EXPECT_TRUE(write_model(warp_model(), param_path, bin_path));

    // Options, device and layer type have to be set before load_param and load_model, which create
    // the layers and their pipelines from them.
    apply_backend(net.opt, backend);
    net.opt.num_threads = 2;
    if (backend != CPU)
        net.set_vulkan_device(ncnn::get_default_gpu_index());
    // load_param looks layers up by type name, so an unregistered lattix.Warp would make it fail.
    net.register_custom_layer("lattix.Warp", Warp_layer_creator);
    const int param_ret = net.load_param(param_path.c_str());
    const int model_ret = net.load_model(bin_path.c_str());
    // Removed before the results are checked, so a failed load leaves no files behind either.
    remove(param_path.c_str());
    remove(bin_path.c_str());
    EXPECT_EQ(param_ret, 0);
    EXPECT_EQ(model_ret, 0);
    return param_ret == 0 && model_ret == 0;
}

// Takes and returns plain float32 planes for every backend; ncnn does the packing, casting and
// transfers between them and the layer. Each call has an extractor of its own, so one net can be
// run repeatedly.
static int run_net(const ncnn::Net& net, const Planes& image, const Planes& flow, Planes& out)
{
    ncnn::Extractor ex = net.create_extractor();
    ex.input("image", to_mat(image));
    ex.input("flow", to_mat(flow));
    ncnn::Mat warped;
    int ret = ex.extract("warped", warped);
    if (ret == 0)
        out = from_mat(warped);
    return ret;
}

class WarpNetwork : public ::testing::TestWithParam<std::tuple<Backend, int>>
{
};

TEST_P(WarpNetwork, MatchesTheReference)
{
    const Backend backend = std::get<0>(GetParam());
    const int channels = std::get<1>(GetParam());
    if (backend != CPU && !have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    ncnn::Net net;
    ASSERT_TRUE(load_warp_net(net, backend));
    EXPECT_EQ(net.opt.use_fp16_storage, backend == GPU_FP16S || backend == GPU_FP16SA); // nothing sanitised away

    // Of the two channel counts, 8 can be packed by ncnn while 3 is a multiple of neither 4 nor 8,
    // so the layer is reached with and without packing being possible.
    const int w = 23, h = 9;
    Planes image = test_image(w, h, channels);
    Planes flow = make_planes(w, h, 2, [](int q, int y, int x) {
        return (float)((((x * 3 + y * 7 + q * 11) % 19) - 9) * 0.53);
    });
    if (uses_halves(backend))
    {
        image = rounded_to_half(image);
        flow = rounded_to_half(flow);
    }

    Planes out;
    ASSERT_EQ(run_net(net, image, flow, out), 0);
    EXPECT_LE(max_difference(out, reference_warp(image, flow)), tolerance(backend));
}

INSTANTIATE_TEST_SUITE_P(Storage, WarpNetwork,
                         ::testing::Combine(::testing::Values(CPU, GPU_FP32, GPU_FP16_PACKED, GPU_FP16S, GPU_FP16SA),
                                            ::testing::Values(3, 8)),
                         [](const ::testing::TestParamInfo<WarpNetwork::ParamType>& info) {
                             // Gives names such as fp16s_c8.
                             return std::string(backend_name(std::get<0>(info.param))) + "_c"
                                    + std::to_string(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// compiled once per process and storage format

TEST(WarpPrograms, CompiledOncePerFormat)
{
    if (!have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    const int w = 11, h = 6;
    const Planes image = test_image(w, h, 3);
    // dx runs from -1 at x = 0 through 0 at x = 4 to 1.5 at x = 10, and dy is 0.75 throughout, so
    // both axes need blending.
    const Planes flow = make_planes(w, h, 2, [](int q, int, int x) { return q == 0 ? 0.25f * x - 1.f : 0.75f; });

    // first fp16 storage, then fp32 tensors in the same process: each
    // format gets programs of its own, each compiled once
    for (Backend backend : {GPU_FP16S, GPU_FP32})
    {
        ncnn::Net first;
        ASSERT_TRUE(load_warp_net(first, backend));
        // Taken as a baseline after the first load and not compared with a fixed number, as
        // earlier tests in the same process may already have compiled this format.
        const int compiled = warp_compile_count();

        ncnn::Net second;
        ASSERT_TRUE(load_warp_net(second, backend));
        // A third user of the programs, this time a bare layer without a net, must find the
        // compiled ones too.
        Gpu gpu(backend);
        std::unique_ptr<ncnn::Layer> layer(Warp_layer_creator(0));
        layer->vkdev = gpu.vkdev;
        ASSERT_EQ(layer->create_pipeline(gpu.opt), 0);
        // The two nets are run after this, so destroying one layer's pipelines must leave the
        // shared programs usable for the others.
        layer->destroy_pipeline(gpu.opt);
        EXPECT_EQ(warp_compile_count(), compiled) << backend_name(backend);

        const Planes in = uses_halves(backend) ? rounded_to_half(image) : image;
        const Planes fl = uses_halves(backend) ? rounded_to_half(flow) : flow;
        for (const ncnn::Net* net : {&first, &second})
        {
            Planes out;
            ASSERT_EQ(run_net(*net, in, fl, out), 0);
            EXPECT_LE(max_difference(out, reference_warp(in, fl)), tolerance(backend)) << backend_name(backend);
        }
    }
}

// ---------------------------------------------------------------------------
// inputs that do not fit together are refused before anything is read

struct Refusal
{
    const char* name;
    // Size of the flow offered to a 13 x 7 image; flow_c = 0 stands for a tensor that was never
    // created.
    int flow_w, flow_h, flow_c;
};

// The first three entries are each wrong in a single respect, by one channel, one column or one
// row, so no other check can hide a missing one.
static const Refusal refusals[] = {
    {"one_channel_flow", 13, 7, 1},
    {"narrow_flow", 12, 7, 2},
    {"short_flow", 13, 6, 2},
    {"empty_flow", 0, 0, 0},
};

TEST(WarpRefuses, MisfitInputsOnTheCpu)
{
    const Planes image = test_image(13, 7, 3);
    for (const Refusal& r : refusals)
    {
        ncnn::Mat flow;
        if (r.flow_c)
        {
            flow.create(r.flow_w, r.flow_h, r.flow_c);
            // Zeros are a valid flow, which leaves the shape as the one reason to refuse.
            flow.fill(0.f);
        }
        Planes out;
        EXPECT_EQ(run_cpu(image, flow, out), -1) << r.name;
    }

    // not float32 of elempack 1
    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    std::vector<ncnn::Mat> bottoms(2), tops(1);
    // A float32 image packed by four, with a flow that would be accepted. The size_t cast selects
    // the overload of create that takes an element size after three dimensions rather than the one
    // with four dimensions.
    bottoms[0].create(13, 7, 2, (size_t)16u, 4);
    bottoms[1].create(13, 7, 2, (size_t)4u, 1);
    EXPECT_EQ(warp->forward(bottoms, tops, ncnn::Option()), -1);
    // Two-byte elements for both inputs, so they agree with each other and still have to be
    // refused. The contents are never set, which is harmless as long as the refusal comes before
    // any read.
    bottoms[0].create(13, 7, 3, (size_t)2u, 1);
    bottoms[1].create(13, 7, 2, (size_t)2u, 1);
    EXPECT_EQ(warp->forward(bottoms, tops, ncnn::Option()), -1);

    // one input only
    bottoms.resize(1);
    // Made valid again, so that the missing second input is the only thing wrong.
    bottoms[0].create(13, 7, 3);
    EXPECT_EQ(warp->forward(bottoms, tops, ncnn::Option()), -1);
}

TEST(WarpRefuses, MisfitInputsOnTheGpu)
{
    if (!have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    Gpu gpu(GPU_FP16S);
    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    warp->vkdev = gpu.vkdev;
    ASSERT_EQ(warp->create_pipeline(gpu.opt), 0);
    {
        ncnn::VkCompute cmd(gpu.vkdev);
        const Planes image = test_image(13, 7, 3);
        ncnn::VkMat image_gpu;
        // Uploaded once and shared by the cases below.
        cmd.record_clone(host_tensor(image, 1, true), image_gpu, gpu.opt);
        for (const Refusal& r : refusals)
        {
            std::vector<ncnn::VkMat> bottoms(2), tops(1);
            bottoms[0] = image_gpu;
            // For the empty case bottoms[1] stays a default VkMat without a buffer.
            if (r.flow_c)
                cmd.record_clone(host_tensor(make_planes(r.flow_w, r.flow_h, r.flow_c, [](int, int, int) { return 0.f; }), 1, true),
                                 bottoms[1], gpu.opt);
            EXPECT_EQ(warp->forward(bottoms, tops, cmd, gpu.opt), -1) << r.name;
        }

        // a float32 flow for a half-float image
        std::vector<ncnn::VkMat> bottoms(2), tops(1);
        bottoms[0] = image_gpu;
        // The shape fits; only the element size differs, 4 bytes against the image's 2.
        cmd.record_clone(host_tensor(make_planes(13, 7, 2, [](int, int, int) { return 0.f; }), 1, false), bottoms[1], gpu.opt);
        EXPECT_EQ(warp->forward(bottoms, tops, cmd, gpu.opt), -1);

        // an image of two channels per element, which no program reads
        ncnn::Mat pairs;
        // Four bytes per element with elempack 2 means two halves, so the value size matches the
        // storage format and only the packing is unsupported.
        pairs.create(13, 7, 2, (size_t)4u, 2);
        pairs.fill(0.f);
        cmd.record_clone(pairs, bottoms[0], gpu.opt);
        cmd.record_clone(host_tensor(make_planes(13, 7, 2, [](int, int, int) { return 0.f; }), 1, true), bottoms[1], gpu.opt);
        EXPECT_EQ(warp->forward(bottoms, tops, cmd, gpu.opt), -1);

        // The uploads are still pending. A refused forward must leave the command in a state that
        // can be submitted.
        EXPECT_EQ(cmd.submit_and_wait(), 0);
    }
    warp->destroy_pipeline(gpu.opt);
}

TEST(WarpRefuses, BfloatTensors)
{
    if (!have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    // the pack-8 program has no bfloat16 form
    Gpu gpu(GPU_FP32);
    // Set after the constructor, since apply_backend does not touch this flag.
    gpu.opt.use_bf16_packed = true;
    // Held as a Warp and not as a Layer, because the check below reads its pipeline members.
    std::unique_ptr<Warp> warp((Warp*)Warp_layer_creator(0));
    warp->vkdev = gpu.vkdev;
    EXPECT_EQ(warp->create_pipeline(gpu.opt), -1);
    // A failed create_pipeline must leave no pipeline behind, and the test accordingly ends
    // without destroy_pipeline.
    EXPECT_FALSE(warp->pack1_pipeline || warp->pack4_pipeline || warp->pack8_pipeline);
}

// ---------------------------------------------------------------------------
// an output that cannot be allocated

// A device allocator that has no memory.
class NoMemoryAllocator : public ncnn::VkAllocator
{
public:
    explicit NoMemoryAllocator(const ncnn::VulkanDevice* vkdev) : ncnn::VkAllocator(vkdev) {}
    // Null is how an ncnn allocator reports failure. Since nothing is ever handed out, the two
    // fastFree overrides have nothing to release.
    virtual ncnn::VkBufferMemory* fastMalloc(size_t) { return 0; }
    virtual void fastFree(ncnn::VkBufferMemory*) {}
    virtual ncnn::VkImageMemory* fastMalloc(int, int, int, size_t, int) { return 0; }
    virtual void fastFree(ncnn::VkImageMemory*) {}
};

TEST(WarpOutOfMemory, GpuForwardReturnsMinus100)
{
    if (!have_gpu())
        GTEST_SKIP() << "no Vulkan device";

    Gpu gpu(GPU_FP32);
    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    warp->vkdev = gpu.vkdev;
    ASSERT_EQ(warp->create_pipeline(gpu.opt), 0);
    {
        // Declared before the command and tensors so that it outlives them.
        NoMemoryAllocator none(gpu.vkdev);
        ncnn::VkCompute cmd(gpu.vkdev);
        std::vector<ncnn::VkMat> bottoms(2), tops(1);
        cmd.record_clone(host_tensor(test_image(13, 7, 3), 1, false), bottoms[0], gpu.opt);
        // Serves as a flow because it has two channels of the right size; its values do not matter
        // here.
        cmd.record_clone(host_tensor(test_image(13, 7, 2), 1, false), bottoms[1], gpu.opt);
        // A copy, so that the uploads above still use the real allocator and just the allocation
        // inside forward fails.
        ncnn::Option opt = gpu.opt;
        opt.blob_vkallocator = &none;
        // -100 is ncnn's usual code for a failed allocation, distinct from the -1 given for inputs
        // that do not fit.
        EXPECT_EQ(warp->forward(bottoms, tops, cmd, opt), -100);
        EXPECT_EQ(cmd.submit_and_wait(), 0);
    }
    warp->destroy_pipeline(gpu.opt);
}

TEST(WarpOutOfMemory, CpuForwardReturnsMinus100)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer refuses the huge allocation by aborting";
#endif
    // headers over a tiny buffer that claim 2^30 x 2^30 pixels: the output
    // (4 EiB) fits in no address space, and nothing is read before that
    static float pixel[4];
    std::vector<ncnn::Mat> bottoms(2), tops(1);
    // A Mat built over existing memory neither owns nor frees it. The two headers agree in size,
    // type and channel count, so the layer gets past its refusals and as far as allocating the
    // output.
    bottoms[0] = ncnn::Mat(1 << 30, 1 << 30, 1, pixel);
    bottoms[1] = ncnn::Mat(1 << 30, 1 << 30, 2, pixel);
    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    EXPECT_EQ(warp->forward(bottoms, tops, ncnn::Option()), -100);
}
