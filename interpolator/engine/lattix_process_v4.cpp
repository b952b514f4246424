// Generation 4 on the GPU: the frame at any time step from the flow network
// alone, fed the two padded frames and a map holding the time step; with
// temporal TTA stage by stage on both orders of the pair, merged after each
// stage.
#include "lattix.h"
#include "lattix_gpu_call.h"

#include <stdio.h>

// A W x H x 1 map holding value everywhere.
static int make_timestep_map(LattixGpuCall& call, const ncnn::Pipeline* pipeline, float value, ncnn::VkMat& map)
{
    if (create_working_tensor(call, map, call.W, call.H, 1, "time-step map") != 0)
        return -1;

    // The first three constants are integers and the fourth a float, in the order the program
    // takes them. Each constant is a union, so the step goes in through f: stored through i, a
    // value of 0.5 would be cut to 0. cstep is passed beside w and h because ncnn may pad a
    // channel beyond w * h elements.
    std::vector<ncnn::vk_constant_type> constants(4);
    constants[0].i = map.w;
    constants[1].i = map.h;
    constants[2].i = (int)map.cstep;
    constants[3].f = value;
    record_program(call, pipeline, std::vector<ncnn::VkMat>(1, map), constants, map.w, map.h, 1);
    return 0;
}

// Records the whole path of one frame into the call: both frames padded, the map filled, the
// network run, the padded result turned into outgpu. The first step that fails ends it with -1,
// before outgpu is written.
int Lattix::record_v4(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, float timestep, ncnn::VkMat& outgpu) const
{
    ncnn::VkMat padded0;
    ncnn::VkMat padded1;
    if (preprocess(call, frame0, padded0) != 0 || preprocess(call, frame1, padded1) != 0)
        return -1;

    ncnn::VkMat map;
    if (make_timestep_map(call, timestep_pipeline, timestep, map) != 0)
        return -1;

    ncnn::VkMat padded_output;
    if (temporal_tta)
    {
        ncnn::VkMat reversed_map;
        // Seen from the swapped pair, the same moment lies at the complement: for a timestep of
        // 0.25 the reversed map holds 0.75.
        if (make_timestep_map(call, timestep_pipeline, 1.f - timestep, reversed_map) != 0
            || record_v4_temporal(call, padded0, padded1, map, reversed_map, padded_output) != 0)
            return -1;
    }
    else
    {
        std::vector<NetInput> inputs = {{"in0", padded0}, {"in1", padded1}, {"in2", map}};
        // The inputs vector now holds its own references, so dropping these and moving the vector
        // on leaves no extra holder here that would keep the tensors' memory from being reused
        // while the network is recorded.
        padded0.release();
        padded1.release();
        map.release();
        if (run_network(call, flownet, "flownet", std::move(inputs), {{"out0", &padded_output}}) != 0
            || check_tensor(call, padded_output, "flownet output", call.W, call.H, 3, 1) != 0)
            return -1;
    }

    return postprocess(call, padded_output, outgpu);
}

// Each name serves twice: as the output a stage run extracts, and as the input through which later
// runs are handed that flow.
const char* const v4_stage_names[4] = {"flow0", "flow1", "flow2", "flow3"};

// Inputs of a run that starts after the given number of finished stages: frames, map, then the
// flows from newest to oldest. With stages at 2 that is in0, in1, in2, flow1, flow0; with 0 the
// flows array is not read.
std::vector<NetInput> v4_stage_inputs(const ncnn::VkMat& img0, const ncnn::VkMat& img1, const ncnn::VkMat& map,
                                      const ncnn::VkMat flows[4], int stages)
{
    std::vector<NetInput> inputs = {{"in0", img0}, {"in1", img1}, {"in2", map}};
    for (int k = stages - 1; k >= 0; k--)
        inputs.push_back({v4_stage_names[k], flows[k]});
    return inputs;
}

// Both orders advance in step, since stage k of either needs the flows of stages 0 to k - 1
// already merged with the other order's.
int Lattix::record_v4_temporal(LattixGpuCall& call, const ncnn::VkMat& padded0, const ncnn::VkMat& padded1,
                               const ncnn::VkMat& map, const ncnn::VkMat& reversed_map, ncnn::VkMat& padded_output) const
{
    ncnn::VkMat flows[4];
    ncnn::VkMat reversed[4];
    for (int k = 0; k < 4; k++)
    {
        char what[32];
        snprintf(what, sizeof(what), "flownet %s", v4_stage_names[k]);

        if (run_network(call, flownet, "flownet", v4_stage_inputs(padded0, padded1, map, flows, k), {{v4_stage_names[k], &flows[k]}}) != 0
            || check_tensor(call, flows[k], what, -1, -1, 5, 1) != 0)
            return -1;
        // The merge works on the two flows as a pair, so the reversed one must have exactly the
        // size the forward run produced; the forward check above accepts any size.
        if (run_network(call, flownet, "flownet", v4_stage_inputs(padded1, padded0, reversed_map, reversed, k), {{v4_stage_names[k], &reversed[k]}}) != 0
            || check_tensor(call, reversed[k], what, flows[k].w, flows[k].h, 5, 1) != 0)
            return -1;

        // later stages of both orders are fed the merged flows
        record_pair_merge(call, flow_tta_temporal_avg_pipeline, flows[k], reversed[k], 1);
    }

    ncnn::VkMat reversed_output;
    // With all four stage flows given, these runs only have to compute what follows the last
    // stage.
    if (run_network(call, flownet, "flownet", v4_stage_inputs(padded0, padded1, map, flows, 4), {{"out0", &padded_output}}) != 0
        || check_tensor(call, padded_output, "flownet output", call.W, call.H, 3, 1) != 0
        || run_network(call, flownet, "flownet", v4_stage_inputs(padded1, padded0, reversed_map, reversed, 4), {{"out0", &reversed_output}}) != 0
        || check_tensor(call, reversed_output, "flownet reversed output", call.W, call.H, 3, 1) != 0)
        return -1;

    record_pair_merge(call, out_tta_temporal_avg_pipeline, padded_output, reversed_output, 3);
    return 0;
}
