// Spatial TTA on the GPU for the older generations: the padded frames as
// eight flipped and transposed variants, the flow network on each, the eight
// flows averaged into one field written back in every variant's orientation,
// context and fusion per variant, and the eight outputs turned back and
// averaged by the post-processing program. Also the pieces that generation
// 4's spatial TTA shares.
#include "lattix.h"
#include "lattix_gpu_call.h"
#include "tta_variants.h"

#include <stdio.h>

// The eight variants of one tensor as the TTA programs read them: variant 0
// w x h (any size when w < 0), variants 4 to 7 transposed, all of one shape
// otherwise and with variant 0's channel step, which the programs use for
// every variant.
static int check_variants(const LattixGpuCall& call, const ncnn::VkMat mats[8], const char* what,
                          int w, int h, int channels, int elempack)
{
    char name[80];
    snprintf(name, sizeof(name), "%s of variant 0", what);
    if (check_tensor(call, mats[0], name, w, h, channels, elempack) != 0)
        return -1;

    for (int k = 1; k < 8; k++)
    {
        snprintf(name, sizeof(name), "%s of variant %d", what, k);
        if (check_tensor(call, mats[k], name, tta_width(k, mats[0].w, mats[0].h), tta_height(k, mats[0].w, mats[0].h),
                         channels, elempack) != 0)
            return -1;
        if (mats[k].cstep != mats[0].cstep)
        {
            fprintf(stderr, "lattix %s has a channel step of %d, variant 0 one of %d\n", name, (int)mats[k].cstep,
                    (int)mats[0].cstep);
            return -1;
        }
    }
    return 0;
}

int Lattix::preprocess_tta(LattixGpuCall& call, const ncnn::VkMat& frame, ncnn::VkMat padded[8]) const
{
    for (int k = 0; k < 8; k++)
    {
        if (create_working_tensor(call, padded[k], tta_width(k, call.W, call.H), tta_height(k, call.W, call.H), 3,
                                  "padded variant") != 0)
            return -1;
    }

    // one dispatch over variant 0 writes all eight, padding included
    std::vector<ncnn::VkMat> bindings(9);
    bindings[0] = frame;
    for (int k = 0; k < 8; k++)
        bindings[1 + k] = padded[k];
    const std::vector<ncnn::vk_constant_type> constants = int_constants(
        {frame.w, frame.h, (int)frame.cstep, padded[0].w, padded[0].h, (int)padded[0].cstep});
    record_program(call, preproc_pipeline, bindings, constants, padded[0].w, padded[0].h, 3);
    return 0;
}

int Lattix::average_tta_flows(LattixGpuCall& call, const ncnn::VkMat flows[8], const char* what) const
{
    // planar two- and five-channel flows; generation 2's four channels as
    // one 4-vector per pixel
    const int channels = generation4 ? 5 : generation2 ? 4 : 2;
    const int elempack = generation2 ? 4 : 1;
    if (check_variants(call, flows, what, -1, -1, channels, elempack) != 0)
        return -1;

    std::vector<ncnn::VkMat> bindings(flows, flows + 8);
    record_program(call, flow_tta_avg_pipeline, bindings, int_constants({flows[0].w, flows[0].h, (int)flows[0].cstep}),
                   flows[0].w, flows[0].h, 1);
    return 0;
}

int Lattix::postprocess_tta(LattixGpuCall& call, const ncnn::VkMat padded_outputs[8], ncnn::VkMat& outgpu) const
{
    if (check_variants(call, padded_outputs, "padded output", call.W, call.H, 3, 1) != 0)
        return -1;

    if (create_output_tensor(call, outgpu) != 0)
        return -1;

    std::vector<ncnn::VkMat> bindings(9);
    for (int k = 0; k < 8; k++)
        bindings[k] = padded_outputs[k];
    bindings[8] = outgpu;
    const ncnn::VkMat& first = padded_outputs[0];
    const std::vector<ncnn::vk_constant_type> constants = int_constants(
        {first.w, first.h, (int)first.cstep, outgpu.w, outgpu.h, (int)outgpu.cstep});
    record_program(call, postproc_pipeline, bindings, constants, outgpu.w, outgpu.h, outgpu.c);
    return 0;
}

static void release_features(ncnn::VkMat features[4])
{
    for (int i = 0; i < 4; i++)
        features[i].release();
}

int Lattix::record_plain_tta(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, ncnn::VkMat& outgpu) const
{
    // about eight times (sixteen with temporal TTA) the plain path's tensors
    // are held at once: the padded variants of both frames, the flows (both
    // orders with temporal TTA), generation 2's halves, the outputs
    const int channels = generation2 ? 4 : 2;
    const int copies = temporal_tta ? 2 : 1;
    const int planes = 8 * (3 + 3 + channels * copies + (generation2 ? 4 : 0) + 3) + (temporal_tta ? 3 : 0);
    if (check_frame_memory(vkdev, call, "spatial TTA", planes, channels > 3 ? channels : 3) != 0)
        return -1;

    ncnn::VkMat padded0[8];
    ncnn::VkMat padded1[8];
    if (preprocess_tta(call, frame0, padded0) != 0 || preprocess_tta(call, frame1, padded1) != 0)
        return -1;

    // each variant's runs see the variant as a frame of its own: the
    // transposed ones are H wide and W high
    LattixGpuCall calls[8];
    for (int k = 0; k < 8; k++)
    {
        calls[k] = call;
        calls[k].W = tta_width(k, call.W, call.H);
        calls[k].H = tta_height(k, call.W, call.H);
    }

    ncnn::VkMat flows[8];
    for (int k = 0; k < 8; k++)
    {
        if (run_flow(calls[k], padded0[k], padded1[k], flows[k]) != 0)
            return -1;
    }
    ncnn::VkMat reversed_flows[8];
    if (temporal_tta)
    {
        for (int k = 0; k < 8; k++)
        {
            if (run_flow(calls[k], padded1[k], padded0[k], reversed_flows[k]) != 0)
                return -1;
        }
    }

    // one field for all variants; with temporal TTA both orders are
    // averaged first, then merged variant by variant (all linear, so the
    // order does not change the field)
    if (average_tta_flows(call, flows, "flownet flow") != 0)
        return -1;
    if (temporal_tta)
    {
        if (average_tta_flows(call, reversed_flows, "flownet reversed flow") != 0)
            return -1;
        for (int k = 0; k < 8; k++)
        {
            record_pair_merge(call, flow_tta_temporal_avg_pipeline, flows[k], reversed_flows[k], 1);
        }
    }

    // generation 2: one 2-channel flow per frame and variant
    ncnn::VkMat flow0[8];
    ncnn::VkMat flow1[8];
    if (generation2)
    {
        for (int k = 0; k < 8; k++)
        {
            std::vector<ncnn::VkMat> bottoms(1, flows[k]);
            std::vector<ncnn::VkMat> tops(2);
            if (flow_slice_layer->forward(bottoms, tops, *call.cmd, call.opt) != 0
                || check_tensor(calls[k], tops[0], "flow slice", calls[k].W, calls[k].H, 2, 0) != 0
                || check_tensor(calls[k], tops[1], "flow slice", calls[k].W, calls[k].H, 2, 0) != 0)
            {
                fprintf(stderr, "lattix flow split of variant %d failed\n", k);
                return -1;
            }
            flow0[k] = tops[0];
            flow1[k] = tops[1];
        }
    }

    // context and fusion variant by variant; what a variant's fusion run
    // was the last to read goes as soon as the extractor holds it, so that
    // later variants reuse its memory within the recording
    ncnn::VkMat padded_outputs[8];
    for (int k = 0; k < 8; k++)
    {
        ncnn::VkMat features0[4];
        ncnn::VkMat features1[4];
        if (run_context(calls[k], padded0[k], "flow.0", generation2 ? flow0[k] : flows[k], features0) != 0
            || run_context(calls[k], padded1[k], generation2 ? "flow.0" : "flow.1", generation2 ? flow1[k] : flows[k],
                           features1) != 0)
            return -1;
        flow0[k].release();
        flow1[k].release();

        {
            std::vector<NetInput> inputs = fusion_inputs(padded0[k], padded1[k], flows[k], features0, features1);
            flows[k].release();
            if (!temporal_tta)
            {
                padded0[k].release();
                padded1[k].release();
                release_features(features0);
                release_features(features1);
            }
            if (run_network(calls[k], fusionnet, "fusionnet", std::move(inputs), {{"output", &padded_outputs[k]}}) != 0
                || check_tensor(calls[k], padded_outputs[k], "fusionnet output", calls[k].W, calls[k].H, 3, 1) != 0)
                return -1;
        }

        // temporal TTA: the swapped pair's output of this variant, context
        // features swapped too, averaged into the variant's output
        if (temporal_tta)
        {
            ncnn::VkMat reversed_output;
            std::vector<NetInput> inputs = fusion_inputs(padded1[k], padded0[k], reversed_flows[k], features1, features0);
            reversed_flows[k].release();
            padded0[k].release();
            padded1[k].release();
            release_features(features0);
            release_features(features1);
            if (run_network(calls[k], fusionnet, "fusionnet", std::move(inputs), {{"output", &reversed_output}}) != 0
                || check_tensor(calls[k], reversed_output, "fusionnet reversed output", calls[k].W, calls[k].H, 3, 1) != 0)
                return -1;

            record_pair_merge(call, out_tta_temporal_avg_pipeline, padded_outputs[k], reversed_output, 3);
        }
    }

    return postprocess_tta(call, padded_outputs, outgpu);
}
