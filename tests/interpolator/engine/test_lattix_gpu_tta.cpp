// Spatial TTA on the GPU: the engine against a host computation of the
// eight-variant algebra (each variant run on its own, flows averaged over
// the variants, stage by stage for generation 4, outputs turned back and
// averaged) on the asymmetric fixture models, against the CPU engine's -x
// on the same models, and, on models that commute with flips and
// transposes, against the engine without -x. Plus the refusals of a network
// whose output does not fit and of a frame beyond the device's memory.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lattix.h"
#include "lattix_fixtures.h"
#include "model_writer.h"
#include "tta_variants.h"
#include "unicode.h"

namespace {

// ---- host algebra of the eight variants ----

Planes to_variant(const Planes& p, int k)
{
    Planes v(tta_width(k, p.w, p.h), tta_height(k, p.w, p.h), p.c);
    const size_t plane = (size_t)p.w * p.h;
    for (int q = 0; q < p.c; q++)
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++)
                v.data[q * plane + tta_index(k, x, y, p.w, p.h)] = p.at(q, y, x);
    return v;
}

// The eight variants of a frame-oriented tensor turned back and averaged;
// W x H is variant 0's size.
Planes mean_of_variants(const Planes variants[8])
{
    const int W = variants[0].w;
    const int H = variants[0].h;
    const size_t plane = (size_t)W * H;
    Planes mean(W, H, variants[0].c);
    for (int q = 0; q < mean.c; q++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
            {
                float sum = 0.f;
                for (int k = 0; k < 8; k++)
                    sum += variants[k].data[q * plane + tta_index(k, x, y, W, H)];
                mean.at(q, y, x) = sum * 0.125f;
            }
    return mean;
}

// Flow averaging: each displacement pair (planes 0-1, 2-3) read back into
// the frame's orientation and signs, averaged, written back into every
// variant; a fifth plane (generation 4's mask) is a plain mean.
void average_flows(Planes flows[8])
{
    const int W = flows[0].w;
    const int H = flows[0].h;
    const size_t plane = (size_t)W * H;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
        {
            for (int pair = 0; pair + 1 < flows[0].c && pair < 4; pair += 2)
            {
                float fx = 0.f;
                float fy = 0.f;
                for (int k = 0; k < 8; k++)
                {
                    const size_t i = tta_index(k, x, y, W, H);
                    float a;
                    float b;
                    tta_flow_from_variant(k, flows[k].data[pair * plane + i], flows[k].data[(pair + 1) * plane + i], a, b);
                    fx += a;
                    fy += b;
                }
                fx *= 0.125f;
                fy *= 0.125f;
                for (int k = 0; k < 8; k++)
                {
                    const size_t i = tta_index(k, x, y, W, H);
                    tta_flow_to_variant(k, fx, fy, flows[k].data[pair * plane + i], flows[k].data[(pair + 1) * plane + i]);
                }
            }
            if (flows[0].c == 5)
            {
                float m = 0.f;
                for (int k = 0; k < 8; k++)
                    m += flows[k].data[4 * plane + tta_index(k, x, y, W, H)];
                for (int k = 0; k < 8; k++)
                    flows[k].data[4 * plane + tta_index(k, x, y, W, H)] = m * 0.125f;
            }
        }
}

// Temporal merges in place: two-channel flows against the negated swapped
// flow; four- and five-channel ones crosswise (the mask negated).
void merge_temporal(Planes& f, Planes& r)
{
    const size_t n = (size_t)f.w * f.h;
    if (f.c == 2)
    {
        for (size_t i = 0; i < f.data.size(); i++)
        {
            f.data[i] = (f.data[i] - r.data[i]) * 0.5f;
            r.data[i] = -f.data[i];
        }
        return;
    }
    for (size_t i = 0; i < n; i++)
    {
        float merged[4];
        for (int q = 0; q < 4; q++)
            merged[q] = (f.data[q * n + i] + r.data[((q + 2) % 4) * n + i]) * 0.5f;
        for (int q = 0; q < 4; q++)
        {
            f.data[q * n + i] = merged[q];
            r.data[q * n + i] = merged[(q + 2) % 4];
        }
        if (f.c == 5)
        {
            const float m = (f.data[4 * n + i] - r.data[4 * n + i]) * 0.5f;
            f.data[4 * n + i] = m;
            r.data[4 * n + i] = -m;
        }
    }
}

void average_into(Planes& output, const Planes& reversed)
{
    for (size_t i = 0; i < output.data.size(); i++)
        output.data[i] = (output.data[i] + reversed.data[i]) * 0.5f;
}

Planes channel_range(const Planes& x, int first, int count)
{
    Planes y(x.w, x.h, count);
    const size_t plane = (size_t)x.w * x.h;
    std::copy(x.data.begin() + first * plane, x.data.begin() + (first + count) * plane, y.data.begin());
    return y;
}

Planes older_tta_output(const ReferenceSettings& s, const Planes v0[8], const Planes v1[8])
{
    Planes flows[8];
    Planes reversed[8];
    for (int k = 0; k < 8; k++)
    {
        flows[k] = reference_flownet(s.generation, v0[k], v1[k], s.half_res_flow);
        if (s.temporal_tta)
            reversed[k] = reference_flownet(s.generation, v1[k], v0[k], s.half_res_flow);
    }
    average_flows(flows);
    if (s.temporal_tta)
    {
        average_flows(reversed);
        for (int k = 0; k < 8; k++)
            merge_temporal(flows[k], reversed[k]);
    }

    Planes outputs[8];
    for (int k = 0; k < 8; k++)
    {
        Planes features0[4];
        Planes features1[4];
        if (s.generation == 2)
        {
            reference_contextnet(v0[k], channel_range(flows[k], 0, 2), false, features0);
            reference_contextnet(v1[k], channel_range(flows[k], 2, 2), false, features1);
        }
        else
        {
            reference_contextnet(v0[k], flows[k], false, features0);
            reference_contextnet(v1[k], flows[k], true, features1);
        }
        outputs[k] = reference_fusionnet(s.generation, v0[k], v1[k], flows[k], features0, features1);
        if (s.temporal_tta)
            average_into(outputs[k], reference_fusionnet(s.generation, v1[k], v0[k], reversed[k], features1, features0));
    }
    return mean_of_variants(outputs);
}

Planes filled(int w, int h, float value)
{
    Planes p(w, h, 1);
    std::fill(p.data.begin(), p.data.end(), value);
    return p;
}

Planes v4_tta_output(const ReferenceSettings& s, const Planes v0[8], const Planes v1[8], float timestep)
{
    // map 0 for variants 0 to 3, its transpose for 4 to 7
    const int W = v0[0].w;
    const int H = v0[0].h;
    const Planes maps[2] = {filled(W, H, timestep), filled(H, W, timestep)};
    const Planes reversed_maps[2] = {filled(W, H, 1.f - timestep), filled(H, W, 1.f - timestep)};

    Planes flows[8][4];
    Planes reversed[8][4];
    for (int k = 0; k < 4; k++)
    {
        Planes stage[8];
        Planes reversed_stage[8];
        for (int v = 0; v < 8; v++)
        {
            stage[v] = reference_v4_flownet(v0[v], v1[v], maps[v / 4], flows[v], k, k);
            if (s.temporal_tta)
            {
                reversed_stage[v] = reference_v4_flownet(v1[v], v0[v], reversed_maps[v / 4], reversed[v], k, k);
                merge_temporal(stage[v], reversed_stage[v]);
            }
        }
        average_flows(stage);
        if (s.temporal_tta)
            average_flows(reversed_stage);
        for (int v = 0; v < 8; v++)
        {
            flows[v][k] = stage[v];
            reversed[v][k] = reversed_stage[v];
        }
    }

    Planes outputs[8];
    for (int v = 0; v < 8; v++)
    {
        outputs[v] = reference_v4_flownet(v0[v], v1[v], maps[v / 4], flows[v], 4, 4);
        if (s.temporal_tta)
            average_into(outputs[v], reference_v4_flownet(v1[v], v0[v], reversed_maps[v / 4], reversed[v], 4, 4));
    }
    return mean_of_variants(outputs);
}

Frame tta_reference(const ReferenceSettings& s, const Frame& in0, const Frame& in1, float timestep)
{
    const int m = s.generation == 4 ? s.size_multiple : 32;
    const int W = (in0.w + m - 1) / m * m;
    const int H = (in0.h + m - 1) / m * m;
    const Planes p0 = reference_padded_frame(in0, W, H);
    const Planes p1 = reference_padded_frame(in1, W, H);
    Planes v0[8];
    Planes v1[8];
    for (int k = 0; k < 8; k++)
    {
        v0[k] = to_variant(p0, k);
        v1[k] = to_variant(p1, k);
    }
    const Planes mean = s.generation == 4 ? v4_tta_output(s, v0, v1, timestep) : older_tta_output(s, v0, v1);
    return reference_output_bytes(mean, in0.w, in0.h);
}

// ---- engines ----

// gpuid -1 is the CPU engine
std::unique_ptr<Lattix> make_engine(int gpuid, const std::string& dir, const EngineCase& c, bool spatial_tta)
{
    std::unique_ptr<Lattix> engine(new Lattix(gpuid, spatial_tta, c.temporal_tta, c.half_res_flow, 1,
                                              c.generation == 2, c.generation == 4, c.size_multiple));
    EXPECT_EQ(load_lattix(*engine, wide_from_bytes(dir), gpuid < 0 ? STORAGE_DEVICE : c.storage), 0);
    return engine;
}

// Half-precision storage rounds every stored tensor, and flows of a few
// pixels then sample a little off: a byte or two.
int tolerance(StorageForm storage)
{
    return storage == STORAGE_NO_FP16 ? 1 : 3;
}

class LattixGpuTta : public ::testing::TestWithParam<EngineCase>
{
};

// The GPU's -x against the host algebra, and against the CPU engine's -x.
TEST_P(LattixGpuTta, MatchesHostAlgebraAndCpuEngine)
{
    const EngineCase& c = GetParam();
    const std::string dir = lattix_fixture_directory(c.generation);
    ASSERT_FALSE(dir.empty());
    std::unique_ptr<Lattix> gpu = make_engine(0, dir, c, true);

    const Frame in0 = random_frame(c.w, c.h, 31);
    const Frame in1 = random_frame(c.w, c.h, 47);
    Frame out;
    ASSERT_EQ(run_lattix(*gpu, in0, in1, c.timestep, out), 0);

    const ReferenceSettings settings = {c.generation, c.temporal_tta, c.half_res_flow, c.size_multiple};
    const Frame expected = tta_reference(settings, in0, in1, c.timestep);
    EXPECT_LE(max_byte_difference(out, expected), tolerance(c.storage));

    // -x makes a frame of its own: not the plain path's
    EXPECT_GT(max_byte_difference(out, lattix_reference(settings, in0, in1, c.timestep)), 2 * tolerance(c.storage));

    std::unique_ptr<Lattix> cpu = make_engine(-1, dir, c, true);
    Frame cpu_out;
    ASSERT_EQ(run_lattix(*cpu, in0, in1, c.timestep, cpu_out), 0);
    EXPECT_LE(max_byte_difference(out, cpu_out), tolerance(c.storage));
}

const EngineCase tta_cases[] = {
    // older generations, byte path and both float paths
    {1, STORAGE_DEVICE, false, false, 32, 40, 24, 0.5f},
    {1, STORAGE_NO_INT8, false, false, 32, 40, 24, 0.5f},
    {1, STORAGE_NO_FP16, false, false, 32, 40, 24, 0.5f},
    // with -z, -u and both
    {1, STORAGE_DEVICE, false, true, 32, 40, 24, 0.5f},
    {1, STORAGE_DEVICE, true, false, 32, 40, 24, 0.5f},
    {1, STORAGE_NO_FP16, true, true, 32, 40, 24, 0.5f},
    // generation 2: four-channel averaging and the split per variant
    {2, STORAGE_DEVICE, false, false, 32, 40, 24, 0.5f},
    {2, STORAGE_NO_FP16, false, true, 32, 40, 24, 0.5f},
    {2, STORAGE_DEVICE, true, true, 32, 40, 24, 0.5f},
    // generation 4 stage by stage: transposed maps, time steps, -z
    {4, STORAGE_DEVICE, false, false, 32, 40, 24, 0.5f},
    {4, STORAGE_NO_FP16, false, false, 32, 40, 24, 0.25f},
    {4, STORAGE_NO_INT8, false, true, 32, 40, 24, 0.375f},
    {4, STORAGE_DEVICE, false, true, 64, 40, 24, 0.75f},
    // odd sizes: 128 x 64 and 64 x 128 variants; a square padded size
    {1, STORAGE_DEVICE, false, false, 32, 100, 60, 0.5f},
    {4, STORAGE_DEVICE, false, false, 32, 100, 60, 0.5f},
    {4, STORAGE_DEVICE, false, false, 32, 7, 5, 0.5f},
};

INSTANTIATE_TEST_SUITE_P(Paths, LattixGpuTta, ::testing::ValuesIn(tta_cases), EngineCaseName());

// ---- models that commute with flips and transposes ----

// 3 x 3 kernels [out][in][ky][kx]: the central difference along x or y,
// or the centre tap alone. A flow made of x and y differences with the same
// gains turns and changes sign exactly as the variants hold flows.
enum Tap
{
    TAP_DX,
    TAP_DY,
    TAP_CENTRE,
};

void set_kernel(std::vector<float>& weights, int in_channels, int oc, int ic, Tap tap, float gain)
{
    float* k = &weights[((size_t)oc * in_channels + ic) * 9];
    if (tap == TAP_DX)
    {
        k[3] = -gain;
        k[5] = gain;
    }
    else if (tap == TAP_DY)
    {
        k[1] = -gain;
        k[7] = gain;
    }
    else
    {
        k[4] = gain;
    }
}

// Output channels: x and y differences of the inputs with gains a (a
// displacement field), then with gains b when asked, then a centre-tap
// mask with gains c.
std::vector<float> flow_kernels(int in_channels, const std::vector<float>& a, const std::vector<float>& b,
                                const std::vector<float>& c)
{
    const int out = 2 + (b.empty() ? 0 : 2) + (c.empty() ? 0 : 1);
    std::vector<float> weights((size_t)out * in_channels * 9, 0.f);
    for (int ic = 0; ic < in_channels; ic++)
    {
        set_kernel(weights, in_channels, 0, ic, TAP_DX, a[ic]);
        set_kernel(weights, in_channels, 1, ic, TAP_DY, a[ic]);
        if (!b.empty())
        {
            set_kernel(weights, in_channels, 2, ic, TAP_DX, b[ic]);
            set_kernel(weights, in_channels, 3, ic, TAP_DY, b[ic]);
        }
        if (!c.empty())
            set_kernel(weights, in_channels, out - 1, ic, TAP_CENTRE, c[ic]);
    }
    return weights;
}

std::vector<float> pointwise(int out, int in, float scale)
{
    std::vector<float> weights;
    for (int oc = 0; oc < out; oc++)
        for (int ic = 0; ic < in; ic++)
            weights.push_back(scale * (float)((oc * 3 + ic * 5) % 7 - 3));
    return weights;
}

bool write_symmetric_older(const std::string& dir)
{
    std::vector<ModelLayer> flow;
    flow.push_back(input_layer("input0"));
    flow.push_back(input_layer("input1"));
    flow.push_back(concat_layer("pair", {"input0", "input1"}, "pair"));
    flow.push_back(convolution_layer("flow_conv", "pair", "flow", 2, 6, 3, 1,
                                     flow_kernels(6, {1.5f, -1.f, 0.8f, -0.6f, 1.2f, 0.4f}, {}, {}), {}));

    // frame 0 is warped by -0.75 x "flow.0"; frame 1's run feeds "flow.1"
    std::vector<ModelLayer> context;
    context.push_back(input_layer("input.1"));
    context.push_back(input_layer("flow.0"));
    context.push_back(binary_op_scalar_layer("flow_scale", "flow.0", "flow.1", 2, -0.75f));
    context.push_back(warp_layer("warp", "input.1", "flow.1", "warped"));
    context.push_back(split_layer("warped_split", "warped", {"w1", "w2", "w3", "w4"}));
    context.push_back(convolution_layer("f1_conv", "w1", "f1", 4, 3, 1, 0, pointwise(4, 3, 0.2f), {0.05f, 0.f, -0.05f, 0.1f}));
    context.push_back(convolution_layer("f2_conv", "w2", "f2", 3, 3, 1, 0, pointwise(3, 3, 0.15f), {}));
    context.push_back(convolution_layer("f3_conv", "w3", "f3", 2, 3, 1, 0, pointwise(2, 3, 0.25f), {0.1f, 0.f}));
    context.push_back(avg_pooling_layer("f4_pool", "w4", "f4", 2, 2));

    std::vector<ModelLayer> fusion;
    fusion.push_back(input_layer("img0"));
    fusion.push_back(input_layer("img1"));
    fusion.push_back(input_layer("flow"));
    for (int i = 3; i <= 10; i++)
        fusion.push_back(input_layer(std::to_string(i)));
    fusion.push_back(split_layer("flow_split", "flow", {"flow_a", "flow_b0"}));
    fusion.push_back(binary_op_scalar_layer("flow_negate", "flow_b0", "flow_b", 2, -1.f));
    fusion.push_back(warp_layer("warp0", "img0", "flow_a", "warped0"));
    fusion.push_back(warp_layer("warp1", "img1", "flow_b", "warped1"));
    fusion.push_back(concat_layer("gather", {"warped0", "warped1", "3", "4", "5", "7", "8", "9"}, "gathered"));
    std::vector<float> fuse = pointwise(3, 24, 0.02f);
    for (int oc = 0; oc < 3; oc++)
    {
        fuse[oc * 24 + oc] = 0.5f;
        fuse[oc * 24 + 3 + oc] = 0.5f;
    }
    fusion.push_back(convolution_layer("fuse", "gathered", "fused", 3, 24, 1, 0, fuse, {0.01f, -0.02f, 0.f}));
    fusion.push_back(concat_layer("coarse", {"6", "10"}, "coarse"));
    fusion.push_back(global_avg_pooling_layer("coarse_mean", "coarse", "coarse_means"));
    fusion.push_back(inner_product_layer("coarse_ip", "coarse_means", "coarse_shift", 3, 6, pointwise(3, 6, 0.05f), {}));
    fusion.push_back(binary_op_layer("out_add", "fused", "coarse_shift", "output", 0));

    return write_model(flow, dir + "/flownet.param", dir + "/flownet.bin")
           && write_model(context, dir + "/contextnet.param", dir + "/contextnet.bin")
           && write_model(fusion, dir + "/fusionnet.param", dir + "/fusionnet.bin");
}

bool write_symmetric_v4(const std::string& dir)
{
    std::vector<ModelLayer> l;
    l.push_back(input_layer("in0"));
    l.push_back(input_layer("in1"));
    l.push_back(input_layer("in2"));
    l.push_back(split_layer("in0_split", "in0", {"a0", "a1", "a2", "a3", "a4"}));
    l.push_back(split_layer("in1_split", "in1", {"b0", "b1", "b2", "b3", "b4"}));
    l.push_back(split_layer("in2_split", "in2", {"t0", "t1", "t2", "t3", "t4"}));

    l.push_back(concat_layer("stage0_in", {"a0", "b0", "t0"}, "x0"));
    l.push_back(convolution_layer("stage0_conv", "x0", "flow0", 5, 7, 3, 1,
                                  flow_kernels(7, {1.2f, -0.8f, 0.5f, 0.3f, 0.f, -0.6f, 0.7f},
                                               {-0.4f, 0.9f, 0.f, 1.1f, -0.5f, 0.6f, -0.3f},
                                               {0.4f, -0.2f, 0.3f, 0.1f, 0.2f, -0.3f, 0.5f}),
                                  {0.f, 0.f, 0.f, 0.f, -0.2f}));

    for (int k = 1; k <= 3; k++)
    {
        const float g = 0.3f / k;
        add_v4_stage(l, k, 3,
                     flow_kernels(7, {g, -g, g, 0.f, g, -g, g}, {-g, g, 0.f, g, g, 0.f, -g}, {g, 0.f, -g, g, 0.f, g, g}),
                     {0.f, 0.f, 0.f, 0.f, 0.05f});
    }

    // the output reads the warped frames, the mask and the map, not the
    // displacements themselves (they change sign with the variant)
    add_v4_output_inputs(l);
    std::vector<float> weights(3 * 12, 0.f);
    for (int oc = 0; oc < 3; oc++)
    {
        weights[oc * 12 + oc] = 0.5f;
        weights[oc * 12 + 3 + oc] = 0.5f;
        weights[oc * 12 + 10] = 0.05f * (oc + 1); // mask
        weights[oc * 12 + 11] = 0.1f;             // map
    }
    l.push_back(convolution_layer("out_conv", "xf", "out0", 3, 12, 1, 0, weights, {0.f, 0.02f, -0.01f}));
    return write_model(l, dir + "/flownet.param", dir + "/flownet.bin");
}

std::string symmetric_directory(int generation)
{
    const std::string dir = lattix_scratch_directory() + "/symmetric_gen" + std::to_string(generation);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return "";
    const bool written = generation == 4 ? write_symmetric_v4(dir) : write_symmetric_older(dir);
    return written ? dir : "";
}

class LattixGpuTtaSymmetric : public ::testing::TestWithParam<EngineCase>
{
};

// A network that commutes with the variants gives every variant the same
// frame: -x changes nothing but rounding.
TEST_P(LattixGpuTtaSymmetric, SameFrameWithAndWithoutTta)
{
    const EngineCase& c = GetParam();
    const std::string dir = symmetric_directory(c.generation);
    ASSERT_FALSE(dir.empty());

    const Frame in0 = random_frame(c.w, c.h, 5);
    const Frame in1 = random_frame(c.w, c.h, 6);
    Frame plain;
    Frame tta;
    ASSERT_EQ(run_lattix(*make_engine(0, dir, c, false), in0, in1, c.timestep, plain), 0);
    ASSERT_EQ(run_lattix(*make_engine(0, dir, c, true), in0, in1, c.timestep, tta), 0);
    std::error_code error;
    std::filesystem::remove_all(dir, error);

    EXPECT_LE(max_byte_difference(plain, tta), tolerance(c.storage));
    // the model does move pixels
    EXPECT_GT(max_byte_difference(plain, in0), 10);
}

const EngineCase symmetric_cases[] = {
    {1, STORAGE_DEVICE, false, false, 32, 40, 24, 0.5f},
    {1, STORAGE_NO_FP16, false, true, 32, 40, 24, 0.5f},
    {4, STORAGE_DEVICE, false, false, 32, 40, 24, 0.5f},
    {4, STORAGE_NO_FP16, false, true, 32, 40, 24, 0.3f},
};

INSTANTIATE_TEST_SUITE_P(Models, LattixGpuTtaSymmetric, ::testing::ValuesIn(symmetric_cases), EngineCaseName());

// ---- refusals ----

// A network whose final blob is half the padded size fails the frame,
// reported, before anything is read or written outside a buffer.
TEST(LattixGpuTtaRefusal, OutputOfTheWrongSizeFailsTheFrame)
{
    for (int generation : {1, 4})
    {
        const std::string dir = lattix_fixture_directory(generation, FIXTURE_HALF_SIZE_OUTPUT);
        ASSERT_FALSE(dir.empty());
        const EngineCase c = {generation, STORAGE_DEVICE, false, generation == 4, 32, 40, 24, 0.5f};
        std::unique_ptr<Lattix> engine = make_engine(0, dir, c, true);

        Frame out;
        testing::internal::CaptureStderr();
        const int ret = run_lattix(*engine, random_frame(40, 24, 1), random_frame(40, 24, 2), 0.5f, out);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1) << "generation " << generation;
        EXPECT_NE(messages.find("output"), std::string::npos) << messages;
    }
}

// A frame whose eight-variant tensors alone exceed the device's memory
// budget is refused before anything of the path is allocated: reported, the
// frame failed, nothing written.
TEST(LattixGpuTtaRefusal, FrameBeyondTheMemoryBudgetFailsTheFrame)
{
    const std::string dir = lattix_fixture_directory(4);
    ASSERT_FALSE(dir.empty());
    const ncnn::VulkanDevice* vkdev = ncnn::get_gpu_device(0);
    ASSERT_NE(vkdev, nullptr);

    // generation 4 with -z holds about 420 half-precision planes of the
    // padded frame; ask for a quarter more than the budget
    const double budget = (double)vkdev->get_heap_budget() * 1024 * 1024;
    const int w = 2048;
    const int h = ((int)(budget * 1.25 / (420 * 2.0 * w)) + 31) / 32 * 32;
    const EngineCase c = {4, STORAGE_DEVICE, false, true, 32, w, h, 0.5f};
    std::unique_ptr<Lattix> engine = make_engine(0, dir, c, true);

    Frame out;
    testing::internal::CaptureStderr();
    const int ret = run_lattix(*engine, random_frame(w, h, 1), random_frame(w, h, 2), 0.5f, out);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(messages.find("GPU memory"), std::string::npos) << messages;
}

} // namespace
