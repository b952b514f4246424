// Spatial TTA on the GPU for generation 4: the flow network runs stage by
// stage on the eight flipped and transposed variants of the pair; after each
// stage the eight stage flows are averaged into one field, written back in
// every variant's orientation and fed to the next stage. With temporal TTA
// every variant also runs on the swapped pair, merged with it at each stage
// before the averaging.
#include "lattix.h"
#include "lattix_gpu_call.h"
#include "tta_variants.h"

#include <stdio.h>

// Map 0 (W x H) of variants 0 to 3 and its transpose, map 1 (H x W), of
// variants 4 to 7, both holding value, in one dispatch.
static int make_variant_maps(LattixGpuCall& call, const ncnn::Pipeline* pipeline, float value, ncnn::VkMat maps[2])
{
    if (create_working_tensor(call, maps[0], call.W, call.H, 1, "time-step map") != 0
        || create_working_tensor(call, maps[1], call.H, call.W, 1, "transposed time-step map") != 0)
        return -1;

    std::vector<ncnn::vk_constant_type> constants(4);
    constants[0].i = maps[0].w;
    constants[1].i = maps[0].h;
    constants[2].i = (int)maps[0].cstep;
    constants[3].f = value;
    std::vector<ncnn::VkMat> bindings = {maps[0], maps[1]};
    record_program(call, pipeline, bindings, constants, maps[0].w, maps[0].h, 1);
    return 0;
}

int Lattix::record_v4_tta(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, float timestep, ncnn::VkMat& outgpu) const
{
    // held at once: the padded variants of both frames, the maps, the
    // five-channel flows of every stage and variant and the outputs (both
    // orders of the last two with temporal TTA)
    const int copies = temporal_tta ? 2 : 1;
    if (check_frame_memory(vkdev, call, "spatial TTA", 8 * (3 + 3) + 2 * copies + (8 * 4 * 5 + 8 * 3) * copies, 5) != 0)
        return -1;

    ncnn::VkMat padded0[8];
    ncnn::VkMat padded1[8];
    if (preprocess_tta(call, frame0, padded0) != 0 || preprocess_tta(call, frame1, padded1) != 0)
        return -1;

    ncnn::VkMat maps[2];
    ncnn::VkMat reversed_maps[2];
    if (make_variant_maps(call, timestep_pipeline, timestep, maps) != 0
        || (temporal_tta && make_variant_maps(call, timestep_pipeline, 1.f - timestep, reversed_maps) != 0))
        return -1;

    // stage flows [variant][stage]
    ncnn::VkMat flows[8][4];
    ncnn::VkMat reversed[8][4];
    for (int k = 0; k < 4; k++)
    {
        char what[40];
        snprintf(what, sizeof(what), "flownet %s", v4_stage_names[k]);

        ncnn::VkMat stage[8];
        ncnn::VkMat reversed_stage[8];
        for (int v = 0; v < 8; v++)
        {
            if (run_network(call, flownet, "flownet", v4_stage_inputs(padded0[v], padded1[v], maps[v / 4], flows[v], k),
                            {{v4_stage_names[k], &flows[v][k]}}) != 0
                || check_tensor(call, flows[v][k], what, -1, -1, 5, 1) != 0)
                return -1;
            stage[v] = flows[v][k];
            if (!temporal_tta)
                continue;

            // the swapped pair of this variant, merged into both in place
            if (run_network(call, flownet, "flownet", v4_stage_inputs(padded1[v], padded0[v], reversed_maps[v / 4], reversed[v], k),
                            {{v4_stage_names[k], &reversed[v][k]}}) != 0
                || check_tensor(call, reversed[v][k], what, flows[v][k].w, flows[v][k].h, 5, 1) != 0)
                return -1;
            reversed_stage[v] = reversed[v][k];
            record_pair_merge(call, flow_tta_temporal_avg_pipeline, flows[v][k], reversed[v][k], 1);
        }

        // the next stage of every variant is fed the averaged field
        if (average_tta_flows(call, stage, what) != 0
            || (temporal_tta && average_tta_flows(call, reversed_stage, what) != 0))
            return -1;
    }

    // final runs; each hands over the last references to its variant's
    // stage flows (and, done with the variant, its padded frames)
    ncnn::VkMat padded_outputs[8];
    for (int v = 0; v < 8; v++)
    {
        const int ow = tta_width(v, call.W, call.H);
        const int oh = tta_height(v, call.W, call.H);
        {
            std::vector<NetInput> inputs = v4_stage_inputs(padded0[v], padded1[v], maps[v / 4], flows[v], 4);
            for (int k = 0; k < 4; k++)
                flows[v][k].release();
            if (!temporal_tta)
            {
                padded0[v].release();
                padded1[v].release();
            }
            if (run_network(call, flownet, "flownet", std::move(inputs), {{"out0", &padded_outputs[v]}}) != 0
                || check_tensor(call, padded_outputs[v], "flownet output", ow, oh, 3, 1) != 0)
                return -1;
        }
        if (!temporal_tta)
            continue;

        ncnn::VkMat reversed_output;
        std::vector<NetInput> inputs = v4_stage_inputs(padded1[v], padded0[v], reversed_maps[v / 4], reversed[v], 4);
        for (int k = 0; k < 4; k++)
            reversed[v][k].release();
        padded0[v].release();
        padded1[v].release();
        if (run_network(call, flownet, "flownet", std::move(inputs), {{"out0", &reversed_output}}) != 0
            || check_tensor(call, reversed_output, "flownet reversed output", ow, oh, 3, 1) != 0)
            return -1;

        record_pair_merge(call, out_tta_temporal_avg_pipeline, padded_outputs[v], reversed_output, 3);
    }

    return postprocess_tta(call, padded_outputs, outgpu);
}
