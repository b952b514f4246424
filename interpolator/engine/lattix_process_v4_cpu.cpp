// The CPU engine for generation 4: the flow network through ncnn on the
// CPU, fed the padded frames and a time-step map, and in loops what the GPU
// engine does in its programs. Without TTA one run gives the output. With
// temporal or spatial TTA the network runs stage by stage: after each of its
// four flow stages the swapped pair's flows are merged in (temporal) and the
// eight variants' flows averaged (spatial), and the next stage is fed those.
#include <stdio.h>

#include "lattix.h"

#include "cpu_frames.h"
#include "cpu_planes.h"
#include "lattix_images.h"
#include "tta_variants.h"

// The loops of cpu_planes.h and cpu_frames.h are called as ::name: Lattix has
// GPU members of the same names.

// One stage run: stage flow k of the pair, given the merged flows of the
// stages before it.
static int run_stage(const ncnn::Net& flownet, const ncnn::Option& opt, const ncnn::Mat& frame0,
                     const ncnn::Mat& frame1, const ncnn::Mat& map, const ncnn::Mat stage_flows[4], int k,
                     ncnn::Mat& flow)
{
    static const char* const names[4] = {"flow0", "flow1", "flow2", "flow3"};
    ncnn::Extractor ex = flownet.create_extractor();
    if (set_input(ex, "flownet", "in0", frame0) != 0 || set_input(ex, "flownet", "in1", frame1) != 0
        || set_input(ex, "flownet", "in2", map) != 0)
        return -1;
    for (int i = k - 1; i >= 0; i--)
    {
        if (set_input(ex, "flownet", names[i], stage_flows[i]) != 0)
            return -1;
    }
    char name[16];
    snprintf(name, sizeof(name), "flow%d", k);
    if (get_output(ex, "flownet", name, flow, opt) != 0)
        return -1;
    if (flow.c != 5)
        return check_shape(flow, flow.w, flow.h, 5, "flownet", name);
    return 0;
}

// The padded output of the pair: from the frames and the map alone when
// stage_flows is null, else from the four given stage flows.
static int run_final(const ncnn::Net& flownet, const ncnn::Option& opt, const ncnn::Mat& frame0,
                     const ncnn::Mat& frame1, const ncnn::Mat& map, const ncnn::Mat* stage_flows, ncnn::Mat& output)
{
    static const char* const names[4] = {"flow0", "flow1", "flow2", "flow3"};
    ncnn::Extractor ex = flownet.create_extractor();
    if (set_input(ex, "flownet", "in0", frame0) != 0 || set_input(ex, "flownet", "in1", frame1) != 0
        || set_input(ex, "flownet", "in2", map) != 0)
        return -1;
    for (int i = 0; stage_flows && i < 4; i++)
    {
        if (set_input(ex, "flownet", names[i], stage_flows[i]) != 0)
            return -1;
    }
    if (get_output(ex, "flownet", "out0", output, opt) != 0)
        return -1;
    return check_shape(output, frame0.w, frame0.h, 3, "flownet", "out0");
}

// The reversed stage flow must have the stage flow's shape to be merged.
static int check_same_shape(const ncnn::Mat& flow, const ncnn::Mat& reversed, int k)
{
    char name[16];
    snprintf(name, sizeof(name), "flow%d", k);
    return check_shape(reversed, flow.w, flow.h, flow.c, "flownet", name);
}

int Lattix::process_v4_cpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                           ncnn::Mat& outimage) const
{
    // process() has checked the pair (two images of one size) and handed
    // back an input for the time steps 0 and 1
    const int w = in0image.w;
    const int h = in0image.h;
    if (!check_output_image(outimage, w, h))
        return -1;
    const int m = size_multiple > 0 ? size_multiple : 32;
    const int W = (w + m - 1) / m * m;
    const int H = (h + m - 1) / m * m;
    const int n = spatial_tta ? 8 : 1; // variants
    const int threads = cpu_threads > 0 ? cpu_threads : 1;
    const ncnn::Option& opt = flownet.opt;

    // padded frames and their variants; time-step maps (map 1 for the
    // transposed variants)
    ncnn::Mat frame0[8];
    ncnn::Mat frame1[8];
    ncnn::Mat maps[2];
    ncnn::Mat reversed_maps[2];
    if (::make_padded_frames(in0image, W, H, spatial_tta, frame0, threads) != 0
        || ::make_padded_frames(in1image, W, H, spatial_tta, frame1, threads) != 0
        || ::make_maps(W, H, timestep, spatial_tta, maps) != 0
        || (temporal_tta && ::make_maps(W, H, 1.f - timestep, spatial_tta, reversed_maps) != 0))
        return -1;

    ncnn::Mat output[8];
    ncnn::Mat reversed_output[8];
    if (!spatial_tta && !temporal_tta)
    {
        // one run; the stages stay inside the network
        if (run_final(flownet, opt, frame0[0], frame1[0], maps[0], 0, output[0]) != 0)
            return -1;
    }
    else
    {
        // stage flows [variant][stage]
        ncnn::Mat flows[8][4];
        ncnn::Mat reversed_flows[8][4];
        for (int k = 0; k < 4; k++)
        {
            ncnn::Mat stage[8];
            ncnn::Mat reversed_stage[8];
            for (int v = 0; v < n; v++)
            {
                if (run_stage(flownet, opt, frame0[v], frame1[v], maps[v / 4], flows[v], k, flows[v][k]) != 0)
                    return -1;
                if (temporal_tta)
                {
                    if (run_stage(flownet, opt, frame1[v], frame0[v], reversed_maps[v / 4], reversed_flows[v], k,
                                  reversed_flows[v][k]) != 0
                        || check_same_shape(flows[v][k], reversed_flows[v][k], k) != 0)
                        return -1;
                    ::merge_temporal_flows(flows[v][k], reversed_flows[v][k], threads);
                }
                stage[v] = flows[v][k];
                reversed_stage[v] = reversed_flows[v][k];
            }
            if (spatial_tta)
            {
                if (!::tta_flows_match(stage) || (temporal_tta && !::tta_flows_match(reversed_stage)))
                {
                    fprintf(stderr, "lattix flownet \"flow%d\" of the eight variants differ in size\n", k);
                    return -1;
                }
                // the stage[] headers share the flows' data
                ::average_tta_flows(stage, threads);
                if (temporal_tta)
                    ::average_tta_flows(reversed_stage, threads);
            }
        }

        for (int v = 0; v < n; v++)
        {
            if (run_final(flownet, opt, frame0[v], frame1[v], maps[v / 4], flows[v], output[v]) != 0)
                return -1;
            if (temporal_tta
                && run_final(flownet, opt, frame1[v], frame0[v], reversed_maps[v / 4], reversed_flows[v],
                             reversed_output[v]) != 0)
                return -1;
        }
    }

    // crop, scale and convert
    ncnn::Mat result;
    if (::crop_scaled(output, temporal_tta ? reversed_output : 0, n, w, h, result, threads) != 0)
        return report_no_memory("result", w, h, 3);
    ::write_result(result, outimage);
    return 0;
}
