// The older generations on the GPU (generation 2 and before): the midpoint
// frame from the flow, context and fusion networks, with the optional
// half-resolution flow, generation 2's flow split and temporal TTA.
#include "lattix.h"
#include "lattix_gpu_call.h"

#include <stdio.h>

// Run 1 (or 2, with the frames swapped): the flow of two padded frames,
// W x H with 2 channels (4 for generation 2). With the half-resolution flow
// the network sees the frames halved, and its flow is resized back and
// doubled into full-size pixels.
int Lattix::run_flow(LattixGpuCall& call, const ncnn::VkMat& padded0, const ncnn::VkMat& padded1, ncnn::VkMat& flow) const
{
    const int channels = generation2 ? 4 : 2;
    // the temporal merge programs read 2-channel flows as planes and
    // generation 2's as one 4-vector per pixel
    const int elempack = temporal_tta ? (generation2 ? 4 : 1) : 0;

    if (!half_res_flow)
    {
        if (run_network(call, flownet, "flownet", {{"input0", padded0}, {"input1", padded1}}, {{"flow", &flow}}) != 0)
            return -1;
        return check_tensor(call, flow, "flownet flow", call.W, call.H, channels, elempack);
    }

    const int halfw = call.W / 2;
    const int halfh = call.H / 2;
    ncnn::VkMat half0;
    ncnn::VkMat half1;
    if (downscale_layer->forward(padded0, half0, *call.cmd, call.opt) != 0
        || check_tensor(call, half0, "half-size frame", halfw, halfh, 3, 1) != 0
        || downscale_layer->forward(padded1, half1, *call.cmd, call.opt) != 0
        || check_tensor(call, half1, "half-size frame", halfw, halfh, 3, 1) != 0)
    {
        fprintf(stderr, "lattix frame downscale failed\n");
        return -1;
    }

    ncnn::VkMat half_flow;
    std::vector<NetInput> inputs = {{"input0", half0}, {"input1", half1}};
    half0.release();
    half1.release();
    if (run_network(call, flownet, "flownet", std::move(inputs), {{"flow", &half_flow}}) != 0
        || check_tensor(call, half_flow, "flownet half-size flow", halfw, halfh, channels, 0) != 0)
        return -1;

    ncnn::VkMat upscaled;
    if (flow_upscale_layer->forward(half_flow, upscaled, *call.cmd, call.opt) != 0
        || check_tensor(call, upscaled, "upscaled flow", call.W, call.H, channels, 0) != 0
        || flow_double_layer->forward(upscaled, flow, *call.cmd, call.opt) != 0
        || check_tensor(call, flow, "doubled flow", call.W, call.H, channels, elempack) != 0)
    {
        fprintf(stderr, "lattix flow upscale failed\n");
        return -1;
    }
    return 0;
}

// Runs 3 and 4: the four context features of one padded frame and its flow.
int Lattix::run_context(LattixGpuCall& call, const ncnn::VkMat& padded, const char* flow_blob, const ncnn::VkMat& flow, ncnn::VkMat features[4]) const
{
    return run_network(call, contextnet, "contextnet", {{"input.1", padded}, {flow_blob, flow}},
                       {{"f1", &features[0]}, {"f2", &features[1]}, {"f3", &features[2]}, {"f4", &features[3]}});
}

std::vector<NetInput> fusion_inputs(const ncnn::VkMat& img0, const ncnn::VkMat& img1, const ncnn::VkMat& flow,
                                    const ncnn::VkMat features0[4], const ncnn::VkMat features1[4])
{
    return {{"img0", img0}, {"img1", img1}, {"flow", flow},
            {"3", features0[0]}, {"4", features0[1]}, {"5", features0[2]}, {"6", features0[3]},
            {"7", features1[0]}, {"8", features1[1]}, {"9", features1[2]}, {"10", features1[3]}};
}

int Lattix::record_plain(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, ncnn::VkMat& outgpu) const
{
    ncnn::VkMat padded0;
    ncnn::VkMat padded1;
    if (preprocess(call, frame0, padded0) != 0 || preprocess(call, frame1, padded1) != 0)
        return -1;

    ncnn::VkMat flow;
    if (run_flow(call, padded0, padded1, flow) != 0)
        return -1;

    // temporal TTA: the swapped pair's flow, merged with the flow in both
    ncnn::VkMat reversed_flow;
    if (temporal_tta)
    {
        if (run_flow(call, padded1, padded0, reversed_flow) != 0)
            return -1;
        record_pair_merge(call, flow_tta_temporal_avg_pipeline, flow, reversed_flow, 1);
    }

    // generation 2: one 2-channel flow per frame
    ncnn::VkMat flow0;
    ncnn::VkMat flow1;
    if (generation2)
    {
        std::vector<ncnn::VkMat> bottoms(1, flow);
        std::vector<ncnn::VkMat> tops(2);
        if (flow_slice_layer->forward(bottoms, tops, *call.cmd, call.opt) != 0
            || check_tensor(call, tops[0], "flow slice", call.W, call.H, 2, 0) != 0
            || check_tensor(call, tops[1], "flow slice", call.W, call.H, 2, 0) != 0)
        {
            fprintf(stderr, "lattix flow split failed\n");
            return -1;
        }
        flow0 = tops[0];
        flow1 = tops[1];
    }

    ncnn::VkMat features0[4];
    ncnn::VkMat features1[4];
    if (run_context(call, padded0, "flow.0", generation2 ? flow0 : flow, features0) != 0
        || run_context(call, padded1, generation2 ? "flow.0" : "flow.1", generation2 ? flow1 : flow, features1) != 0)
        return -1;
    flow0.release();
    flow1.release();

    // fusion; without temporal TTA its inputs are needed no more, so only
    // the extractor keeps them
    ncnn::VkMat padded_output;
    {
        std::vector<NetInput> inputs = fusion_inputs(padded0, padded1, flow, features0, features1);
        flow.release();
        if (!temporal_tta)
        {
            padded0.release();
            padded1.release();
            for (int i = 0; i < 4; i++)
            {
                features0[i].release();
                features1[i].release();
            }
        }
        if (run_network(call, fusionnet, "fusionnet", std::move(inputs), {{"output", &padded_output}}) != 0
            || check_tensor(call, padded_output, "fusionnet output", call.W, call.H, 3, 1) != 0)
            return -1;
    }

    // temporal TTA: the swapped pair's output, context features swapped too,
    // averaged into the output
    if (temporal_tta)
    {
        ncnn::VkMat reversed_output;
        std::vector<NetInput> inputs = fusion_inputs(padded1, padded0, reversed_flow, features1, features0);
        reversed_flow.release();
        if (run_network(call, fusionnet, "fusionnet", std::move(inputs), {{"output", &reversed_output}}) != 0
            || check_tensor(call, reversed_output, "fusionnet reversed output", call.W, call.H, 3, 1) != 0)
            return -1;

        record_pair_merge(call, out_tta_temporal_avg_pipeline, padded_output, reversed_output, 3);
    }

    return postprocess(call, padded_output, outgpu);
}
