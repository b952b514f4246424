/*
 * Builds small synthetic networks as ncnn model files and computes on the host, in plain loops
 * over Planes, the image those networks should give, so that an engine's result can be held
 * against an independent one. Both sides draw on the same weight tables and functions, so a
 * changed weight reaches both by itself, while a changed layer, channel order or blob meaning has
 * to be made once in the layer lists and once in the reference functions. lattix_reference is the
 * top of the host path: it pads the frames, runs the networks of the chosen generation, merges the
 * two frame orders for temporal runs and crops back to bytes. The rest places fixtures in a
 * per-process scratch directory and wraps frames in ncnn::Mat for calls into the engine.
 */
#include "lattix_fixtures.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>

#include "interp_reference.h"
#include "lattix.h"
#include "model_writer.h"

// ---- weights, shared by the model files and the reference ----

// older flow network: [R0 G0 B0 R1 G1 B1] -> 2 channels (4 for generation 2),
// plus per-channel means of the same six planes
static const float flow_weights[4][6] = {
    {3.0f, 0.f, 0.5f, 0.f, -2.5f, 0.f},
    {0.f, -2.0f, 0.f, 1.5f, 0.f, 1.0f},
    {0.f, 0.f, 1.8f, -2.2f, 0.f, 0.f},
    {-0.9f, 2.6f, 0.f, 0.f, 0.f, -1.4f},
};
// Generation 2 uses all four entries and the other generations the first two, the same prefix that
// flat takes of the weight rows.
static const float flow_bias[4] = {-0.3f, -0.6f, 0.25f, -0.15f};
static const float flow_mean_weights[4][6] = {
    {2.0f, 0.f, 0.f, 0.f, 0.f, -1.0f},
    {0.f, 0.f, 0.f, 0.f, 1.5f, 0.f},
    {0.f, -1.2f, 0.f, 0.f, 0.f, 0.f},
    {0.f, 0.f, 0.8f, 0.7f, 0.f, 0.f},
};

// context network: the frame warped by -0.75 x the flow fed on "flow.0"
// (or by the flow fed on "flow.1"), then f1 (4 channels, plus the frame's
// means), f2 (3), f3 (2) and f4 (2x2 average pooled)
static const float context_flow_scale = -0.75f;
// Columns are the channels of the frame before warping, so f1 depends on the whole unwarped frame
// as well as on the warped pixel.
static const float context_mean_weights[4][3] = {
    {0.6f, 0.f, 0.f}, {0.f, -0.4f, 0.f}, {0.f, 0.f, 0.5f}, {0.3f, 0.3f, 0.f}};
static const float context_w1[4][3] = {{0.5f, 0.2f, 0.f}, {0.f, 0.7f, -0.2f}, {0.1f, 0.f, 0.9f}, {-0.3f, 0.4f, 0.4f}};
static const float context_b1[4] = {0.05f, -0.05f, 0.1f, 0.f};
static const float context_w2[3][3] = {{0.f, 0.f, 1.f}, {0.2f, 0.6f, 0.f}, {0.5f, -0.5f, 0.5f}};
static const float context_b2[3] = {0.f, 0.1f, 0.2f};
static const float context_w3[2][3] = {{0.3f, 0.3f, 0.3f}, {1.f, -1.f, 0.f}};
static const float context_b3[2] = {-0.1f, 0.3f};

// The 9 per frame is 4 + 3 + 2 channels. The total has to equal the channels of the "gather"
// concat and the columns generated for the "fuse" convolution.
static const int fusion_inputs = 24; // warped frames 3 + 3, f1 f2 f3 of both frames 9 + 9
static const float fusion_bias[3] = {0.01f, -0.02f, 0.015f};

// The first six columns average the two warped frames colour by colour. The feature columns get
// small weights between -0.06 and 0.06: oc 1, ic 6 gives (7 + 18) % 5 - 2 = -2, so -0.06.
static float fusion_weight(int oc, int ic)
{
    if (ic < 3)
        return ic == oc ? 0.5f : 0.f;
    if (ic < 6)
        return ic - 3 == oc ? 0.5f : 0.f;
    return 0.03f * (float)((oc * 7 + ic * 3) % 5 - 2);
}

// Cycles through -0.05, 0 and 0.05: oc 0, ic 1 gives 2 % 3 - 1 = 1, so 0.05. Columns 0 to 2 belong
// to the first frame, 3 to 5 to the second.
static float fusion_mean_weight(int oc, int ic) // over f4 of both frames
{
    return 0.05f * (float)((oc + 2 * ic) % 3 - 1);
}

// generation 4: stage 0 from [in0 in1 map] and the means of in0; stages 1
// to 3 add a correction from the frames warped by the previous stage's two
// fields; the output from the frames warped by stage 3, its flow and the map
static const float stage0_weights[5][7] = {
    {3.0f, 0.f, 0.f, 0.f, -2.0f, 0.f, 1.5f},
    {0.f, 0.f, -2.5f, 1.0f, 0.f, 0.f, -1.0f},
    {0.f, 2.0f, 0.f, 0.f, 0.f, -2.5f, 0.5f},
    {-2.0f, 0.f, 0.f, 1.5f, 0.f, 0.f, 0.f},
    {0.5f, 0.f, 0.f, 0.f, 0.f, 0.5f, 0.f},
};
static const float stage0_bias[5] = {-0.4f, 0.3f, 0.2f, -0.1f, -0.5f};
static const float stage0_mean_weights[5][3] = {
    {1.0f, 0.f, 0.f}, {0.f, -1.2f, 0.f}, {0.f, 0.f, 0.9f}, {0.7f, 0.f, 0.f}, {0.f, 0.3f, 0.f}};
static const float output_map_weights[3] = {0.2f, -0.1f, 0.15f};
static const float output_bias[3] = {0.02f, -0.01f, 0.f};

// Weights run from -0.3 to 0.3 in steps of 0.1. The stage number shifts the pattern, so a stage
// run with another stage's weights gives a different flow: stage 3, oc 2, ic 4 gives 25 % 7 - 3 =
// 1, so 0.1.
static float stage_weight(int stage, int oc, int ic)
{
    return 0.1f * (float)((oc * 5 + ic * 3 + stage) % 7 - 3);
}

// From -0.1 to 0.1 over the five channels, the same for the three refinement stages.
static float stage_bias(int oc)
{
    return 0.05f * (float)(oc - 2);
}

// refinement stage k's 7 -> 5 weights, row after row, and its biases
static std::vector<float> stage_weights(int k)
{
    std::vector<float> weights;
    for (int oc = 0; oc < 5; oc++)
        for (int ic = 0; ic < 7; ic++)
            weights.push_back(stage_weight(k, oc, ic));
    return weights;
}

static std::vector<float> stage_biases()
{
    std::vector<float> bias;
    for (int oc = 0; oc < 5; oc++)
        bias.push_back(stage_bias(oc));
    return bias;
}

// The first six columns average the two warped frames, the flow columns add -0.02, 0 or 0.02 times
// the flow, and the last column lets the time step show in the image directly. The column order is
// that of the "out_in" concat.
static float output_weight(int oc, int ic) // [oa(3) ob(3) flow3(5) map(1)]
{
    if (ic < 6)
        return ic % 3 == oc ? 0.5f : 0.f;
    if (ic < 11)
        return 0.02f * (float)((oc + ic) % 3 - 1);
    return output_map_weights[oc];
}

// ---- model files ----

// the first rows of a weight table, row after row
template <int R, int C>
static std::vector<float> flat(const float (&m)[R][C], int rows)
{
    // The rows of a two-dimensional array lie back to back, so a prefix of rows is one run of
    // floats: 2 rows of 6 are the first 12. The min keeps a larger row count from reading past the
    // table.
    const float* first = &m[0][0];
    return std::vector<float>(first, first + (size_t)std::min(rows, R) * C);
}

// Output channels are the rows, so the weight for (oc, ic) lands at oc * cols + ic, where conv1x1
// and add_projection look for it.
static std::vector<float> generated(int rows, int cols, float (*weight)(int, int))
{
    std::vector<float> v;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            v.push_back(weight(r, c));
    return v;
}

// The final blob: name, or half-size when the defect asks for it.
static void final_blob(std::vector<ModelLayer>& layers, ModelLayer last, const std::string& name, FixtureDefect defect)
{
    // The sound result goes out under another name and a 2x2 pooling takes the expected name, so
    // the model still loads and has the right output blob, but with half the width and height.
    if (defect == FIXTURE_HALF_SIZE_OUTPUT)
    {
        last.tops[0] = name + "_full";
        layers.push_back(last);
        layers.push_back(avg_pooling_layer("shrink", name + "_full", name, 2, 2));
        return;
    }
    // Callers pass the layer with one empty top as a placeholder, which is filled in here.
    last.tops[0] = name;
    layers.push_back(last);
}

static std::vector<ModelLayer> older_flownet(int generation)
{
    // Generation 2 carries a flow field of two channels for each frame; the others carry one field
    // that serves both.
    const int channels = generation == 2 ? 4 : 2;
    std::vector<ModelLayer> l;
    l.push_back(input_layer("input0"));
    l.push_back(input_layer("input1"));
    l.push_back(concat_layer("pair", {"input0", "input1"}, "pair"));
    // An ncnn blob has a single consumer, so a blob read twice goes through a split with one top
    // per reader.
    l.push_back(split_layer("pair_split", "pair", {"pair_a", "pair_b"}));
    l.push_back(convolution_layer("flow_conv", "pair_a", "flow_raw", channels, 6, 1, 0, flat(flow_weights, channels),
                                  std::vector<float>(flow_bias, flow_bias + channels)));
    // The global means become one shift per flow channel, added over the whole plane, so that
    // every flow value depends on the entire padded image. A wrong padding or size therefore shows
    // everywhere, not just at the border.
    l.push_back(global_avg_pooling_layer("pair_mean", "pair_b", "pair_means"));
    l.push_back(inner_product_layer("flow_mean", "pair_means", "flow_shift", channels, 6, flat(flow_mean_weights, channels), {}));
    l.push_back(binary_op_layer("flow_add", "flow_raw", "flow_shift", "flow", 0));
    return l;
}

static std::vector<ModelLayer> contextnet_layers()
{
    std::vector<ModelLayer> l;
    l.push_back(input_layer("input.1"));
    l.push_back(input_layer("flow.0"));
    // "flow.1" is both the scaled flow and a blob the caller may feed; feeding it bypasses the
    // scaling. A flow of 2 pixels samples at -1.5 when fed on "flow.0" and at +2 when fed on
    // "flow.1". Operation 2 of BinaryOp multiplies, 0 adds.
    l.push_back(binary_op_scalar_layer("flow_scale", "flow.0", "flow.1", 2, context_flow_scale));
    l.push_back(split_layer("frame_split", "input.1", {"frame_a", "frame_b"}));
    l.push_back(warp_layer("warp", "frame_a", "flow.1", "warped"));
    l.push_back(split_layer("warped_split", "warped", {"w1", "w2", "w3", "w4"}));
    // Taken from the frame before the warp, as reference_contextnet takes plane_means of padded
    // and not of warped.
    l.push_back(global_avg_pooling_layer("frame_mean", "frame_b", "frame_means"));
    l.push_back(inner_product_layer("f1_mean", "frame_means", "f1_shift", 4, 3, flat(context_mean_weights, 4), {}));
    l.push_back(convolution_layer("f1_conv", "w1", "f1_raw", 4, 3, 1, 0, flat(context_w1, 4), std::vector<float>(context_b1, context_b1 + 4)));
    l.push_back(binary_op_layer("f1_add", "f1_raw", "f1_shift", "f1", 0));
    l.push_back(convolution_layer("f2_conv", "w2", "f2", 3, 3, 1, 0, flat(context_w2, 3), std::vector<float>(context_b2, context_b2 + 3)));
    l.push_back(convolution_layer("f3_conv", "w3", "f3", 2, 3, 1, 0, flat(context_w3, 2), std::vector<float>(context_b3, context_b3 + 2)));
    l.push_back(avg_pooling_layer("f4_pool", "w4", "f4", 2, 2));
    return l;
}

static std::vector<ModelLayer> fusionnet_layers(int generation, FixtureDefect defect)
{
    std::vector<ModelLayer> l;
    l.push_back(input_layer("img0"));
    l.push_back(input_layer("img1"));
    l.push_back(input_layer("flow"));
    // The inputs named "3" to "6" are f1 to f4 of the first frame and "7" to "10" those of the
    // second, as the two concats below read them.
    for (int i = 3; i <= 10; i++)
        l.push_back(input_layer(std::to_string(i)));
    if (generation == 2)
    {
        // Four channels hold a separate field for each frame, the first two for img0 and the last
        // two for img1.
        l.push_back(slice_layer("flow_halves", "flow", {"flow_a", "flow_b"}, {2, 2}));
    }
    else
    {
        // The single field warps img0 as it is and img1 with its sign turned.
        l.push_back(split_layer("flow_split", "flow", {"flow_a", "flow_b0"}));
        l.push_back(binary_op_scalar_layer("flow_negate", "flow_b0", "flow_b", 2, -1.f));
    }
    l.push_back(warp_layer("warp0", "img0", "flow_a", "warped0"));
    l.push_back(warp_layer("warp1", "img1", "flow_b", "warped1"));
    // This order fixes the meaning of the columns in fusion_weight and has to stay that of
    // gathered in reference_fusionnet.
    l.push_back(concat_layer("gather", {"warped0", "warped1", "3", "4", "5", "7", "8", "9"}, "gathered"));
    l.push_back(convolution_layer("fuse", "gathered", "fused", 3, fusion_inputs, 1, 0, generated(3, fusion_inputs, fusion_weight),
                                  std::vector<float>(fusion_bias, fusion_bias + 3)));
    // The f4 planes are half-size and cannot join the concat above; they enter through their means
    // alone, which have no size.
    l.push_back(concat_layer("coarse", {"6", "10"}, "coarse"));
    l.push_back(global_avg_pooling_layer("coarse_mean", "coarse", "coarse_means"));
    l.push_back(inner_product_layer("coarse_ip", "coarse_means", "coarse_shift", 3, 6, generated(3, 6, fusion_mean_weight), {}));
    final_blob(l, binary_op_layer("out_add", "fused", "coarse_shift", "", 0), "output", defect);
    return l;
}

// Appends refinement stage k, 1 to 3: warp both frames by the fields of flow k-1, convolve the 3 +
// 3 + 1 resulting channels into a five-channel correction and add it to that flow. The list must
// already make flow k-1 and the split tops a, b and t numbered k. The weights hold 5 * 7 * kernel
// * kernel values; v4_flownet_layers uses kernel 1, which is what the reference computes.
void add_v4_stage(std::vector<ModelLayer>& l, int k, int kernel, const std::vector<float>& weights,
                  const std::vector<float>& bias)
{
    const std::string prev = "flow" + std::to_string(k - 1);
    const std::string s = "s" + std::to_string(k) + "_";
    // the previous stage's flow may be fed in: it is read twice, so split
    l.push_back(split_layer(s + "split", prev, {s + "p", s + "base"}));
    // Channels 0 and 1 displace the first frame and 2 and 3 the second. The fifth takes no part in
    // the warps and reaches the next flow through the base branch.
    l.push_back(slice_layer(s + "fields", s + "p", {s + "d0", s + "d1", s + "m"}, {2, 2, 1}));
    l.push_back(warp_layer(s + "warp0", "a" + std::to_string(k), s + "d0", s + "wa"));
    l.push_back(warp_layer(s + "warp1", "b" + std::to_string(k), s + "d1", s + "wb"));
    l.push_back(concat_layer(s + "in", {s + "wa", s + "wb", "t" + std::to_string(k)}, s + "x"));
    // A padding of kernel / 2 keeps width and height for an odd kernel, 1 for a kernel of 3, which
    // the addition to the base needs.
    l.push_back(convolution_layer(s + "conv", s + "x", s + "delta", 5, 7, kernel, kernel / 2, weights, bias));
    l.push_back(binary_op_layer(s + "add", s + "base", s + "delta", "flow" + std::to_string(k), 0));
}

// Leaves the 3 + 3 + 5 + 1 = 12 channel blob "xf" for whatever output layer the caller appends. It
// needs flow3 and the tops a4, b4 and t4 to be in the list already.
void add_v4_output_inputs(std::vector<ModelLayer>& l)
{
    l.push_back(split_layer("out_split", "flow3", {"q_fields", "q_flow"}));
    l.push_back(slice_layer("out_fields", "q_fields", {"e0", "e1", "em"}, {2, 2, 1}));
    l.push_back(warp_layer("out_warp0", "a4", "e0", "oa"));
    l.push_back(warp_layer("out_warp1", "b4", "e1", "ob"));
    l.push_back(concat_layer("out_in", {"oa", "ob", "q_flow", "t4"}, "xf"));
}

static std::vector<ModelLayer> v4_flownet_layers(FixtureDefect defect)
{
    std::vector<ModelLayer> l;
    l.push_back(input_layer("in0"));
    l.push_back(input_layer("in1"));
    l.push_back(input_layer("in2"));
    // One top per reader: a0 for stage 0, a1 to a3 for the refinement stages, a4 for the output
    // warp and am for the means.
    l.push_back(split_layer("in0_split", "in0", {"a0", "a1", "a2", "a3", "a4", "am"}));
    l.push_back(split_layer("in1_split", "in1", {"b0", "b1", "b2", "b3", "b4"}));
    l.push_back(split_layer("in2_split", "in2", {"t0", "t1", "t2", "t3", "t4"}));

    l.push_back(concat_layer("stage0_in", {"a0", "b0", "t0"}, "x0"));
    l.push_back(convolution_layer("stage0_conv", "x0", "flow0_raw", 5, 7, 1, 0, flat(stage0_weights, 5),
                                  std::vector<float>(stage0_bias, stage0_bias + 5)));
    // The means come from in0 alone, so stage 0 does not treat the two frames alike and swapping
    // them gives a different flow.
    l.push_back(global_avg_pooling_layer("in0_mean", "am", "in0_means"));
    l.push_back(inner_product_layer("stage0_mean", "in0_means", "flow0_shift", 5, 3, flat(stage0_mean_weights, 5), {}));
    l.push_back(binary_op_layer("stage0_add", "flow0_raw", "flow0_shift", "flow0", 0));

    for (int k = 1; k <= 3; k++)
        add_v4_stage(l, k, 1, stage_weights(k), stage_biases());

    add_v4_output_inputs(l);
    final_blob(l, convolution_layer("out_conv", "xf", "", 3, 12, 1, 0, generated(3, 12, output_weight),
                                    std::vector<float>(output_bias, output_bias + 3)),
               "out0", defect);
    return l;
}

// Index of the layer that makes blob, or layers.size() when there is none. add_heavy_branch uses
// the result as a position without testing it, so it has to be given names that exist.
static size_t producer_of(const std::vector<ModelLayer>& layers, const std::string& blob)
{
    for (size_t i = 0; i < layers.size(); i++)
        for (const std::string& top : layers[i].tops)
            if (top == blob)
                return i;
    return layers.size();
}

// Adds nothing to blob `sum` (of `out` channels), at the cost of two 3x3
// convolutions of `channels` channels over blob `from` (of `in` channels,
// made before `sum`). Layers stay in the order ncnn needs: each blob made
// before it is read.
static void add_heavy_branch(std::vector<ModelLayer>& layers, const std::string& from, int in,
                             const std::string& sum, int out, int channels)
{
    const std::string p = sum + "_heavy";

    // `from` goes on to its consumer and into the branch through a split
    for (ModelLayer& l : layers)
        for (std::string& bottom : l.bottoms)
            if (bottom == from)
                bottom = p + "_from_a";
    // The readers were renamed before this insertion, so the new split keeps `from` itself as its
    // input. Placed straight after the producer, it comes before every reader of its tops.
    layers.insert(layers.begin() + producer_of(layers, from) + 1,
                  split_layer(p + "_split", from, {p + "_from_a", p + "_from_b"}));

    // Looked up after the split went in, since that insertion moved the later layers by one. The
    // old result is renamed so that the final addition can take over the name `sum` and the
    // readers of `sum` need no change.
    const size_t at = producer_of(layers, sum);
    for (std::string& top : layers[at].tops)
        if (top == sum)
            top = p + "_base";
    // The last convolution has zero weights and biases, so what the two 3x3 ones produce is
    // multiplied away, yet still has to be computed and held. Their cost grows with the square of
    // channels: with 64, the second has 64 * 64 * 9 = 36864 weights. Padding 1 keeps the plane
    // size that the addition needs.
    const std::vector<ModelLayer> branch = {
        convolution_layer(p + "_conv1", p + "_from_b", p + "_1", channels, in, 3, 1,
                          std::vector<float>((size_t)channels * in * 9, 0.01f), std::vector<float>(channels, 0.f)),
        convolution_layer(p + "_conv2", p + "_1", p + "_2", channels, channels, 3, 1,
                          std::vector<float>((size_t)channels * channels * 9, 0.01f), std::vector<float>(channels, 0.f)),
        convolution_layer(p + "_conv3", p + "_2", p + "_3", out, channels, 1, 0,
                          std::vector<float>((size_t)out * channels, 0.f), std::vector<float>(out, 0.f)),
        binary_op_layer(p + "_add", p + "_base", p + "_3", sum, 0),
    };
    // Directly after the layer that made `sum`, so the branch finds both its inputs made and later
    // readers find `sum` made.
    layers.insert(layers.begin() + at + 1, branch.begin(), branch.end());
}

// Creates dir and writes the networks into it; generation 4 has the flow
// network alone (the others empty).
static bool write_networks(const std::string& dir, const std::vector<ModelLayer>& flownet,
                           const std::vector<ModelLayer>& contextnet = {}, const std::vector<ModelLayer>& fusionnet = {})
{
    // With an error code the call reports failure through the return value instead of throwing; a
    // directory that already exists is no error.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error || !write_model(flownet, dir + "/flownet.param", dir + "/flownet.bin"))
        return false;
    // An empty context network stands for a generation with the flow network alone, so the fusion
    // network is not looked at either.
    if (contextnet.empty())
        return true;
    return write_model(contextnet, dir + "/contextnet.param", dir + "/contextnet.bin")
           && write_model(fusionnet, dir + "/fusionnet.param", dir + "/fusionnet.bin");
}

// Since the branches add zero, the images stay those of the plain fixture and the same reference
// applies; channels sets the time and memory a run takes.
bool write_lattix_heavy_fixture(const std::string& dir, int generation, int channels)
{
    if (generation == 4)
    {
        std::vector<ModelLayer> flownet = v4_flownet_layers(FIXTURE_SOUND);
        // The counts have to be those of the named blobs: x0 has 3 + 3 + 1 = 7 channels and flow0
        // has 5, xf has 12 and out0 has 3.
        add_heavy_branch(flownet, "x0", 7, "flow0", 5, channels);
        add_heavy_branch(flownet, "xf", 12, "out0", 3, channels);
        return write_networks(dir, flownet);
    }

    std::vector<ModelLayer> flownet = older_flownet(generation);
    add_heavy_branch(flownet, "pair_a", 6, "flow", generation == 2 ? 4 : 2, channels);
    std::vector<ModelLayer> contextnet = contextnet_layers();
    add_heavy_branch(contextnet, "w2", 3, "f2", 3, channels);
    std::vector<ModelLayer> fusionnet = fusionnet_layers(generation, FIXTURE_SOUND);
    add_heavy_branch(fusionnet, "gathered", fusion_inputs, "output", 3, channels);
    return write_networks(dir, flownet, contextnet, fusionnet);
}

// The defect goes into the network that makes the final image: the flow network for generation 4,
// the fusion network for the others.
bool write_lattix_fixture(const std::string& dir, int generation, FixtureDefect defect)
{
    if (generation == 4)
        return write_networks(dir, v4_flownet_layers(defect));
    return write_networks(dir, older_flownet(generation), contextnet_layers(), fusionnet_layers(generation, defect));
}

// Empty until lattix_scratch_directory is first called, then fixed for the life of the process.
static std::string scratch_base;

static void remove_scratch()
{
    // The error-code form does not throw, which matters in an exit handler, where an exception
    // would end the process abnormally.
    std::error_code error;
    std::filesystem::remove_all(scratch_base, error);
}

// Names the directory without creating it; write_networks does that. The process id keeps test
// programs running at the same time apart: process 1234 gets /tmp/lattix_fixtures_1234 when TMPDIR
// is unset or empty.
std::string lattix_scratch_directory()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (scratch_base.empty())
    {
        const char* tmp = getenv("TMPDIR");
        scratch_base = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/lattix_fixtures_" + std::to_string(getpid());
        // Registered once, with the name, and after scratch_base was constructed, so the handler
        // runs before the string is destroyed.
        atexit(remove_scratch);
    }
    return scratch_base;
}

// Writes the fixture on the first request and returns the existing directory afterwards.
// Generation and defect are all that the contents depend on, so they make up the name. An empty
// string means that writing failed.
std::string lattix_fixture_directory(int generation, FixtureDefect defect)
{
    const std::string dir = lattix_scratch_directory() + "/gen" + std::to_string(generation) + (defect == FIXTURE_SOUND ? "" : "_half_size_output");
    if (std::filesystem::exists(dir + "/flownet.bin"))
        return dir;
    if (!write_lattix_fixture(dir, generation, defect))
        return "";
    return dir;
}

// ---- frames ----

Frame random_frame(int w, int h, unsigned int seed)
{
    // The standard fixes the output of mt19937 for a given seed, and no distribution is used, so a
    // seed gives the same frame on every platform.
    std::mt19937 rng(seed);
    Frame f{w, h, std::vector<unsigned char>((size_t)w * h * 3)};
    for (unsigned char& b : f.pixels)
        b = (unsigned char)(rng() & 0xff);
    return f;
}

// Returns -1 for frames of different size, so a caller that checks against an upper tolerance has
// to rule out negative values too.
int max_byte_difference(const Frame& a, const Frame& b)
{
    if (a.w != b.w || a.h != b.h || a.pixels.size() != b.pixels.size())
        return -1;
    int diff = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        diff = std::max(diff, abs((int)a.pixels[i] - (int)b.pixels[i]));
    return diff;
}

// the engine lets its tests load as on a device without some storage
struct LattixTesting
{
    static int load(Lattix& engine, const std::wstring& modeldir, bool fp16_storage, bool int8_storage)
    {
        return engine.load_with_storage(modeldir, fp16_storage, int8_storage);
    }
    static int process_on_cpu(const Lattix& engine, const ncnn::Mat& in0image, const ncnn::Mat& in1image,
                              float timestep, ncnn::Mat& outimage, double available)
    {
        return engine.process_on_cpu(in0image, in1image, timestep, outimage, available);
    }
    static double cpu_frame_need(const Lattix& engine, int w, int h)
    {
        return engine.cpu_frame_need(w, h);
    }
    static size_t measure_cpu_call(const Lattix& engine, const ncnn::Mat& in0image, const ncnn::Mat& in1image,
                                   float timestep, ncnn::Mat& outimage)
    {
        // A failed call is reported as 0 bytes, so 0 means no measurement and not a call without
        // memory.
        size_t peak = 0;
        return engine.measure_cpu_call(in0image, in1image, timestep, outimage, &peak) == 0 ? peak : 0;
    }
};

int process_cpu_with_budget(const Lattix& engine, const ncnn::Mat& in0image, const ncnn::Mat& in1image,
                            float timestep, ncnn::Mat& outimage, double available)
{
    return LattixTesting::process_on_cpu(engine, in0image, in1image, timestep, outimage, available);
}

double cpu_frame_need(const Lattix& engine, int w, int h)
{
    return LattixTesting::cpu_frame_need(engine, w, h);
}

size_t measure_cpu_call(const Lattix& engine, const Frame& in0, const Frame& in1, float timestep)
{
    // The pixel vectors own the memory and the Mats only point into it, so the vectors have to
    // outlive the call. Element size 3 with packing 3 makes one Mat element of each interleaved
    // pixel.
    Frame out = {in0.w, in0.h, std::vector<unsigned char>(in0.pixels.size())};
    ncnn::Mat in0image(in0.w, in0.h, (void*)in0.pixels.data(), (size_t)3u, 3);
    ncnn::Mat in1image(in1.w, in1.h, (void*)in1.pixels.data(), (size_t)3u, 3);
    ncnn::Mat outimage(out.w, out.h, (void*)out.pixels.data(), (size_t)3u, 3);
    return LattixTesting::measure_cpu_call(engine, in0image, in1image, timestep, outimage);
}

const char* storage_form_name(StorageForm form)
{
    switch (form)
    {
    case STORAGE_DEVICE: return "device";
    case STORAGE_NO_INT8: return "no_int8";
    default: return "no_fp16";
    }
}

// Names use letters, digits and underscores only, as GoogleTest requires of parameter names, so
// the time step is written in hundredths: generation 4 on device storage, multiple 32, step 0.5,
// 9x7 gives gen4_device_m32_t50_9x7. Steps that round to the same hundredth would share a name.
std::string engine_case_name(const EngineCase& c)
{
    std::string name = "gen" + std::to_string(c.generation) + "_" + storage_form_name(c.storage);
    if (c.half_res_flow)
        name += "_u";
    if (c.temporal_tta)
        name += "_z";
    if (c.generation == 4)
        name += "_m" + std::to_string(c.size_multiple) + "_t" + std::to_string((int)lroundf(c.timestep * 100));
    return name + "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
}

// The forms step down: STORAGE_DEVICE passes true for both flags, STORAGE_NO_INT8 for fp16 alone,
// STORAGE_NO_FP16 for neither.
int load_lattix(Lattix& engine, const std::wstring& modeldir, StorageForm form)
{
    return LattixTesting::load(engine, modeldir, form != STORAGE_NO_FP16, form == STORAGE_DEVICE);
}

// Runs the engine on private copies of the inputs and returns its status, or -2 when it wrote past
// the image. out is filled in either case, so the status has to be checked before the pixels are
// used.
int run_lattix(const Lattix& engine, const Frame& in0, const Frame& in1, float timestep, Frame& out)
{
    const size_t guard = 64;
    const unsigned char guard_byte = 0xa5;

    // exact-size inputs, so that a sanitizer sees any read past them
    std::vector<unsigned char> input0(in0.pixels);
    std::vector<unsigned char> input1(in1.pixels);
    ncnn::Mat in0image(in0.w, in0.h, (void*)input0.data(), (size_t)3u, 3);
    ncnn::Mat in1image(in1.w, in1.h, (void*)input1.data(), (size_t)3u, 3);

    const size_t size = (size_t)in0.w * in0.h * 3;
    // The image is followed by 64 bytes of a known value, and the image area starts with that
    // value too, so pixels the engine leaves unwritten do not pass for zeros.
    std::vector<unsigned char> output(size + guard, guard_byte);
    ncnn::Mat outimage(in0.w, in0.h, (void*)output.data(), (size_t)3u, 3);

    int ret = engine.process(in0image, in1image, timestep, outimage);

    for (size_t i = size; i < size + guard; i++)
    {
        if (output[i] != guard_byte)
        {
            fprintf(stderr, "process wrote byte %d past the output image\n", (int)(i - size));
            ret = -2;
            break;
        }
    }

    out.w = in0.w;
    out.h = in0.h;
    // outimage may come back pointing at an input instead of having output filled, which would
    // then still hold guard bytes. The pixels are copied out because the input copies die with
    // this function.
    const unsigned char* result = (const unsigned char*)outimage.data;
    if (result == input0.data() || result == input1.data())
        out.pixels.assign(result, result + size);
    else
        out.pixels.assign(output.begin(), output.begin() + size);
    return ret;
}

// ---- reference operations ----

static Planes conv1x1(const Planes& x, int out_channels, const std::vector<float>& weights, const float* bias)
{
    // Planes are stored one after another without gaps, so pixel i of channel ic is at ic * w * h
    // + i. A null bias counts as zero.
    Planes y(x.w, x.h, out_channels);
    for (int oc = 0; oc < out_channels; oc++)
        for (int i = 0; i < x.w * x.h; i++)
        {
            float sum = bias ? bias[oc] : 0.f;
            for (int ic = 0; ic < x.c; ic++)
                sum += weights[(size_t)oc * x.c + ic] * x.data[(size_t)ic * x.w * x.h + i];
            y.data[(size_t)oc * x.w * x.h + i] = sum;
        }
    return y;
}

static std::vector<float> plane_means(const Planes& x)
{
    std::vector<float> means(x.c);
    for (int q = 0; q < x.c; q++)
    {
        // Summed in double so that rounding does not build up over a large plane.
        double sum = 0;
        for (int i = 0; i < x.w * x.h; i++)
            sum += x.data[(size_t)q * x.w * x.h + i];
        means[q] = (float)(sum / (x.w * x.h));
    }
    return means;
}

// out[oc] = sum weights[oc][ic] * v[ic], added to every element of plane oc
static void add_projection(Planes& y, const std::vector<float>& v, const std::vector<float>& weights)
{
    // Equals an inner product over the means followed by a broadcast addition, the pair of layers
    // the model files use.
    for (int oc = 0; oc < y.c; oc++)
    {
        float shift = 0.f;
        for (size_t ic = 0; ic < v.size(); ic++)
            shift += weights[oc * v.size() + ic] * v[ic];
        for (int i = 0; i < y.w * y.h; i++)
            y.data[(size_t)oc * y.w * y.h + i] += shift;
    }
}

// Expects at least one part and the same width and height in all of them; the size is taken from
// the first.
static Planes concat(const std::vector<const Planes*>& parts)
{
    int c = 0;
    for (const Planes* p : parts)
        c += p->c;
    Planes y(parts[0]->w, parts[0]->h, c);
    size_t offset = 0;
    for (const Planes* p : parts)
    {
        std::copy(p->data.begin(), p->data.end(), y.data.begin() + offset);
        offset += p->data.size();
    }
    return y;
}

static Planes channels(const Planes& x, int first, int count)
{
    Planes y(x.w, x.h, count);
    std::copy(x.data.begin() + (size_t)first * x.w * x.h, x.data.begin() + (size_t)(first + count) * x.w * x.h, y.data.begin());
    return y;
}

static Planes scaled(const Planes& x, float s)
{
    Planes y = x;
    for (float& v : y.data)
        v *= s;
    return y;
}

// the Warp layer's sampling rule
static Planes warp(const Planes& image, const Planes& flow)
{
    const int w = image.w;
    const int h = image.h;
    Planes y(w, h, image.c);
    for (int q = 0; q < image.c; q++)
        for (int gy = 0; gy < h; gy++)
            for (int gx = 0; gx < w; gx++)
            {
                // Flow channel 0 is the horizontal and channel 1 the vertical displacement, in
                // pixels of this plane.
                const float sx = gx + flow.at(0, gy, gx);
                const float sy = gy + flow.at(1, gy, gx);
                int x0 = (int)floorf(sx);
                int y0 = (int)floorf(sy);
                int x1 = x0 + 1;
                int y1 = y0 + 1;
                x0 = std::min(std::max(x0, 0), w - 1);
                x1 = std::min(std::max(x1, 0), w - 1);
                y0 = std::min(std::max(y0, 0), h - 1);
                y1 = std::min(std::max(y1, 0), h - 1);
                // Measured from the clamped tap, so it can leave the range 0 to 1, but then both
                // taps are the same border pixel and the weights still add up to 1. At width 4, sx
                // = -1.5 gives x0 = x1 = 0 and alpha = -1.5, hence pixel 0. Measuring before
                // clamping would be a different formula from the rule mirrored here.
                const float alpha = sx - x0;
                const float beta = sy - y0;
                const float top = image.at(q, y0, x0) * (1 - alpha) + image.at(q, y0, x1) * alpha;
                const float bottom = image.at(q, y1, x0) * (1 - alpha) + image.at(q, y1, x1) * alpha;
                y.at(q, gy, gx) = top * (1 - beta) + bottom * beta;
            }
    return y;
}

static Planes avg_pool2(const Planes& x)
{
    // An odd last row or column is dropped; padded sizes that are multiples of 32 have none.
    Planes y(x.w / 2, x.h / 2, x.c);
    for (int q = 0; q < x.c; q++)
        for (int gy = 0; gy < y.h; gy++)
            for (int gx = 0; gx < y.w; gx++)
                y.at(q, gy, gx) = (x.at(q, 2 * gy, 2 * gx) + x.at(q, 2 * gy, 2 * gx + 1)
                                   + x.at(q, 2 * gy + 1, 2 * gx) + x.at(q, 2 * gy + 1, 2 * gx + 1)) * 0.25f;
    return y;
}

// linear_tap keeps the first tap at most at size - 2, so the reads at sy + 1 and sx + 1 stay
// inside for inputs of at least 2x2. Halving 64 to 32 puts index 0 at 0.5, the mean of pixels 0
// and 1; doubling 32 to 64 puts index 1 at 0.25.
static Planes resize_bilinear(const Planes& x, int outw, int outh)
{
    Planes y(outw, outh, x.c);
    for (int q = 0; q < x.c; q++)
        for (int gy = 0; gy < outh; gy++)
        {
            int sy;
            float fy;
            linear_tap(x.h, outh, gy, sy, fy);
            for (int gx = 0; gx < outw; gx++)
            {
                int sx;
                float fx;
                linear_tap(x.w, outw, gx, sx, fx);
                const float top = x.at(q, sy, sx) * (1 - fx) + x.at(q, sy, sx + 1) * fx;
                const float bottom = x.at(q, sy + 1, sx) * (1 - fx) + x.at(q, sy + 1, sx + 1) * fx;
                y.at(q, gy, gx) = top * (1 - fy) + bottom * fy;
            }
        }
    return y;
}

// ---- reference networks ----

Planes reference_padded_frame(const Frame& frame, int W, int H)
{
    // Puts the frame in the top left corner of a W x H plane set, which must be at least as large
    // as the frame. The index 2 - q reverses the channel order, byte 2 of a pixel going to plane
    // 0, and reference_output_bytes reverses it back.
    const float norm = 1.f / 255.f;
    Planes p(W, H, 3);
    for (int q = 0; q < 3; q++)
        for (int y = 0; y < frame.h; y++)
            for (int x = 0; x < frame.w; x++)
                p.at(q, y, x) = frame.pixels[((size_t)y * frame.w + x) * 3 + (2 - q)] * norm;
    return p;
}

static Planes flow_core(int generation, const Planes& a, const Planes& b)
{
    const int n = generation == 2 ? 4 : 2;
    const Planes pair = concat({&a, &b});
    Planes flow = conv1x1(pair, n, flat(flow_weights, n), flow_bias);
    add_projection(flow, plane_means(pair), flat(flow_mean_weights, n));
    return flow;
}

Planes reference_flownet(int generation, const Planes& padded0, const Planes& padded1, bool half_res_flow)
{
    if (!half_res_flow)
        return flow_core(generation, padded0, padded1);

    // The flow is estimated on half-size frames and enlarged afterwards. Its values are doubled as
    // well, since a move of 3 pixels at half size is one of 6 at full size.
    const Planes half0 = resize_bilinear(padded0, padded0.w / 2, padded0.h / 2);
    const Planes half1 = resize_bilinear(padded1, padded1.w / 2, padded1.h / 2);
    const Planes half_flow = flow_core(generation, half0, half1);
    return scaled(resize_bilinear(half_flow, padded0.w, padded0.h), 2.f);
}

void reference_contextnet(const Planes& padded, const Planes& flow, bool flow1_blob, Planes features[4])
{
    // A flow meant for "flow.1" is used as given, one for "flow.0" is scaled first, as in the
    // layer list.
    const Planes warped = warp(padded, flow1_blob ? flow : scaled(flow, context_flow_scale));
    features[0] = conv1x1(warped, 4, flat(context_w1, 4), context_b1);
    add_projection(features[0], plane_means(padded), flat(context_mean_weights, 4));
    features[1] = conv1x1(warped, 3, flat(context_w2, 3), context_b2);
    features[2] = conv1x1(warped, 2, flat(context_w3, 2), context_b3);
    features[3] = avg_pool2(warped);
}

Planes reference_fusionnet(int generation, const Planes& img0, const Planes& img1, const Planes& flow,
                           const Planes features0[4], const Planes features1[4])
{
    // Mirrors the slice or the split and negation at the head of the fusion network.
    const Planes flow_a = generation == 2 ? channels(flow, 0, 2) : flow;
    const Planes flow_b = generation == 2 ? channels(flow, 2, 2) : scaled(flow, -1.f);
    const Planes warped0 = warp(img0, flow_a);
    const Planes warped1 = warp(img1, flow_b);
    const Planes gathered = concat({&warped0, &warped1, &features0[0], &features0[1], &features0[2],
                                    &features1[0], &features1[1], &features1[2]});
    Planes output = conv1x1(gathered, 3, generated(3, fusion_inputs, fusion_weight), fusion_bias);
    const Planes coarse = concat({&features0[3], &features1[3]});
    add_projection(output, plane_means(coarse), generated(3, 6, fusion_mean_weight));
    return output;
}

// Runs the network from the last given flow up to stop_stage: 0 to 3 return that stage's flow, 4
// the image. With 2 given and stop 2, stage 2 alone runs on given[1]; with 4 given and stop 4, no
// stage runs and the image is made from given[3]; with none given and stop 4, everything runs.
Planes reference_v4_flownet(const Planes& in0, const Planes& in1, const Planes& map,
                            const Planes* given, int given_count, int stop_stage)
{
    Planes flow;
    if (given_count > 0)
    {
        // A stage reads just the flow before it, so earlier given flows have no effect.
        flow = given[given_count - 1];
    }
    else
    {
        const Planes x0 = concat({&in0, &in1, &map});
        flow = conv1x1(x0, 5, flat(stage0_weights, 5), stage0_bias);
        add_projection(flow, plane_means(in0), flat(stage0_mean_weights, 5));
    }
    if (stop_stage == 0 && given_count == 0)
        return flow;

    // Stage 0 is settled by now, either computed above or replaced by a given flow, so the loop
    // never starts below 1.
    for (int k = std::max(given_count, 1); k <= 3; k++)
    {
        const Planes wa = warp(in0, channels(flow, 0, 2));
        const Planes wb = warp(in1, channels(flow, 2, 2));
        const Planes x = concat({&wa, &wb, &map});
        // The temporary bias vector lives until the end of this statement, so its pointer is good
        // for the call.
        const Planes delta = conv1x1(x, 5, stage_weights(k), stage_biases().data());
        for (size_t i = 0; i < flow.data.size(); i++)
            flow.data[i] += delta.data[i];
        if (k == stop_stage)
            return flow;
    }

    const Planes oa = warp(in0, channels(flow, 0, 2));
    const Planes ob = warp(in1, channels(flow, 2, 2));
    const Planes xf = concat({&oa, &ob, &flow, &map});
    return conv1x1(xf, 3, generated(3, 12, output_weight), output_bias);
}

Frame reference_output_bytes(const Planes& output, int w, int h)
{
    Frame f{w, h, std::vector<unsigned char>((size_t)w * h * 3)};
    for (int q = 0; q < 3; q++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
            {
                // Adding 0.5 before the truncating cast rounds to nearest: 0.5 becomes 127.5 + 0.5
                // = 128. The clamp comes before the cast because an out-of-range value would wrap
                // in the byte. Only the top left w x h is read, which removes the padding.
                const float v = output.at(q, y, x) * 255.f + 0.5f;
                const int b = v <= 0.f ? 0 : v >= 255.f ? 255 : (int)v;
                f.pixels[((size_t)y * w + x) * 3 + (2 - q)] = (unsigned char)b;
            }
    return f;
}

// ---- whole frames ----

// temporal merges of the flows of both orders, in place in both
static void merge_two_channel(Planes& f, Planes& r)
{
    for (size_t i = 0; i < f.data.size(); i++)
    {
        // The two orders see opposite motion, so their difference is halved and the second is set
        // to the negated result: 3 and -1 become 2 and -2. The second line relies on f already
        // being updated.
        f.data[i] = (f.data[i] - r.data[i]) * 0.5f;
        r.data[i] = -f.data[i];
    }
}

static void merge_crosswise(Planes& f, Planes& r) // 4 channels, or 5 with a mask
{
    const size_t n = (size_t)f.w * f.h;
    for (size_t i = 0; i < n; i++)
    {
        // With the frames swapped, the field for a given frame sits in the other pair of channels,
        // so 0 and 1 are averaged with 2 and 3 of the reversed flow. If f has 2 in channel 0 and r
        // has 4 in channel 2, both become 3.
        const float a = (f.data[i] + r.data[2 * n + i]) * 0.5f;
        const float b = (f.data[n + i] + r.data[3 * n + i]) * 0.5f;
        const float c = (f.data[2 * n + i] + r.data[i]) * 0.5f;
        const float d = (f.data[3 * n + i] + r.data[n + i]) * 0.5f;
        f.data[i] = a;
        f.data[n + i] = b;
        f.data[2 * n + i] = c;
        f.data[3 * n + i] = d;
        r.data[i] = c;
        r.data[n + i] = d;
        r.data[2 * n + i] = a;
        r.data[3 * n + i] = b;
        if (f.c == 5)
        {
            // The fifth channel changes sign when the frames are swapped, so it is merged by
            // difference like a two-channel flow.
            const float e = (f.data[4 * n + i] - r.data[4 * n + i]) * 0.5f;
            f.data[4 * n + i] = e;
            r.data[4 * n + i] = -e;
        }
    }
}

static void average_into(Planes& output, const Planes& reversed)
{
    // Both orders depict the same moment, so the images are averaged without any swapping of
    // channels.
    for (size_t i = 0; i < output.data.size(); i++)
        output.data[i] = (output.data[i] + reversed.data[i]) * 0.5f;
}

static Planes older_output(const ReferenceSettings& s, const Planes& p0, const Planes& p1)
{
    Planes flow = reference_flownet(s.generation, p0, p1, s.half_res_flow);
    Planes reversed_flow;
    if (s.temporal_tta)
    {
        // Merging comes before the context network, so the features and both fusion passes work
        // from the agreed flow.
        reversed_flow = reference_flownet(s.generation, p1, p0, s.half_res_flow);
        if (s.generation == 2)
            merge_crosswise(flow, reversed_flow);
        else
            merge_two_channel(flow, reversed_flow);
    }

    Planes features0[4];
    Planes features1[4];
    if (s.generation == 2)
    {
        reference_contextnet(p0, channels(flow, 0, 2), false, features0);
        reference_contextnet(p1, channels(flow, 2, 2), false, features1);
    }
    else
    {
        // The single flow reaches the two frames by different blobs: p0 is warped by -0.75 x flow
        // and p1 by the flow itself.
        reference_contextnet(p0, flow, false, features0);
        reference_contextnet(p1, flow, true, features1);
    }

    Planes output = reference_fusionnet(s.generation, p0, p1, flow, features0, features1);
    // The reversed pass takes the features already made, with the frames exchanged. Outside
    // generation 2, making them anew from reversed_flow would change the result: p1 would be
    // warped by 0.75 x flow instead of by flow.
    if (s.temporal_tta)
        average_into(output, reference_fusionnet(s.generation, p1, p0, reversed_flow, features1, features0));
    return output;
}

static Planes v4_output(const ReferenceSettings& s, const Planes& p0, const Planes& p1, float timestep)
{
    Planes map(p0.w, p0.h, 1);
    std::fill(map.data.begin(), map.data.end(), timestep);
    if (!s.temporal_tta)
        return reference_v4_flownet(p0, p1, map, 0, 0, 4);

    Planes reversed_map(p0.w, p0.h, 1);
    // Seen from the other frame the moment lies at 1 - timestep, so 0.25 becomes 0.75.
    std::fill(reversed_map.data.begin(), reversed_map.data.end(), 1.f - timestep);
    Planes flows[4];
    Planes reversed[4];
    // Both orders advance one stage at a time and are merged before the next, so stage k starts
    // from the merged flow k-1. Running all stages first and merging at the end would give
    // different flows.
    for (int k = 0; k < 4; k++)
    {
        flows[k] = reference_v4_flownet(p0, p1, map, flows, k, k);
        reversed[k] = reference_v4_flownet(p1, p0, reversed_map, reversed, k, k);
        merge_crosswise(flows[k], reversed[k]);
    }
    // With all four merged flows given, these two calls compute just the output layer.
    Planes output = reference_v4_flownet(p0, p1, map, flows, 4, 4);
    average_into(output, reference_v4_flownet(p1, p0, reversed_map, reversed, 4, 4));
    return output;
}

Frame lattix_reference(const ReferenceSettings& settings, const Frame& in0, const Frame& in1, float timestep)
{
    // At exactly 0 or 1 the result is the input frame byte for byte, with no network run, so
    // rounding and padding play no part.
    if (timestep == 0.f)
        return in0;
    if (timestep == 1.f)
        return in1;

    // Both sizes are rounded up to a multiple of m: with 32, a width of 9 becomes 40 / 32 * 32 =
    // 32 and one of 33 becomes 64. The size of in0 is used for both frames, so in1 has to match
    // it.
    const int m = settings.generation == 4 ? settings.size_multiple : 32;
    const int W = (in0.w + m - 1) / m * m;
    const int H = (in0.h + m - 1) / m * m;
    const Planes p0 = reference_padded_frame(in0, W, H);
    const Planes p1 = reference_padded_frame(in1, W, H);

    const Planes output = settings.generation == 4 ? v4_output(settings, p0, p1, timestep) : older_output(settings, p0, p1);
    return reference_output_bytes(output, in0.w, in0.h);
}
