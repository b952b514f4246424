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

// The loops of cpu_planes.h and cpu_frames.h are called as ::name: Lattix has
// GPU members of the same names.

static const char* const stage_names[4] = {"flow0", "flow1", "flow2", "flow3"};

// Feeds a run of flownet the pair's padded frames and time-step map.
static int feed_pair(const CpuCall& call, ncnn::Extractor& ex, const ncnn::Mat& frame0, const ncnn::Mat& frame1,
                     const ncnn::Mat& map)
{
    if (set_input(call, ex, "flownet", "in0", frame0) != 0 || set_input(call, ex, "flownet", "in1", frame1) != 0
        || set_input(call, ex, "flownet", "in2", map) != 0)
        return -1;
    return 0;
}

// One stage run: stage flow k of the pair, given the merged flows of the
// stages before it.
static int run_stage(const CpuCall& call, const ncnn::Net& flownet, const ncnn::Mat& frame0,
                     const ncnn::Mat& frame1, const ncnn::Mat& map, const ncnn::Mat stage_flows[4], int k,
                     ncnn::Mat& flow)
{
    ncnn::Extractor ex = create_extractor(call, flownet);
    if (feed_pair(call, ex, frame0, frame1, map) != 0)
        return -1;
    for (int i = k - 1; i >= 0; i--)
    {
        if (set_input(call, ex, "flownet", stage_names[i], stage_flows[i]) != 0)
            return -1;
    }
    if (get_output(call, ex, "flownet", stage_names[k], flow) != 0)
        return -1;
    if (flow.c != 5)
        return check_shape(call, flow, flow.w, flow.h, 5, "flownet", stage_names[k]);
    return 0;
}

// The padded output of the pair from the four given stage flows.
static int run_final(const CpuCall& call, const ncnn::Net& flownet, const ncnn::Mat& frame0,
                     const ncnn::Mat& frame1, const ncnn::Mat& map, const ncnn::Mat stage_flows[4], ncnn::Mat& output)
{
    ncnn::Extractor ex = create_extractor(call, flownet);
    if (feed_pair(call, ex, frame0, frame1, map) != 0)
        return -1;
    for (int i = 0; i < 4; i++)
    {
        if (set_input(call, ex, "flownet", stage_names[i], stage_flows[i]) != 0)
            return -1;
    }
    if (get_output(call, ex, "flownet", "out0", output) != 0)
        return -1;
    return check_shape(call, output, frame0.w, frame0.h, 3, "flownet", "out0");
}

// The padded output of the pair from the frames and the map alone. They are
// handed over: with no other holder, the network lets each go once its last
// layer has read it, and may work in place on them.
static int run_plain(const CpuCall& call, const ncnn::Net& flownet, ncnn::Mat& frame0, ncnn::Mat& frame1,
                     ncnn::Mat& map, ncnn::Mat& output)
{
    const int W = frame0.w;
    const int H = frame0.h;
    ncnn::Extractor ex = create_extractor(call, flownet);
    if (feed_pair(call, ex, frame0, frame1, map) != 0)
        return -1;
    frame0.release();
    frame1.release();
    map.release();
    if (get_output(call, ex, "flownet", "out0", output) != 0)
        return -1;
    return check_shape(call, output, W, H, 3, "flownet", "out0");
}

// The reversed stage flow must have the stage flow's shape to be merged.
static int check_same_shape(const CpuCall& call, const ncnn::Mat& flow, const ncnn::Mat& reversed, int k)
{
    return check_shape(call, reversed, flow.w, flow.h, flow.c, "flownet", stage_names[k]);
}

int Lattix::process_v4_cpu(const CpuCall& call, const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                           ncnn::Mat& outimage) const
{
    const int w = in0image.w;
    const int h = in0image.h;
    const int m = size_multiple > 0 ? size_multiple : 32;
    const int W = (w + m - 1) / m * m;
    const int H = (h + m - 1) / m * m;
    const int n = spatial_tta ? 8 : 1; // variants
    const int threads = call.threads;

    // padded frames and their variants; time-step maps (map 1 for the
    // transposed variants)
    ncnn::Mat frame0[8];
    ncnn::Mat frame1[8];
    ncnn::Mat maps[2];
    ncnn::Mat reversed_maps[2];
    if (::make_padded_frames(call, in0image, W, H, spatial_tta, frame0) != 0
        || ::make_padded_frames(call, in1image, W, H, spatial_tta, frame1) != 0
        || ::make_maps(call, W, H, timestep, spatial_tta, maps) != 0
        || (temporal_tta && ::make_maps(call, W, H, 1.f - timestep, spatial_tta, reversed_maps) != 0))
        return -1;

    ncnn::Mat sum;
    ncnn::Mat reversed_sum;
    if (!spatial_tta && !temporal_tta)
    {
        // one run; the stages stay inside the network
        ncnn::Mat output;
        if (run_plain(call, flownet, frame0[0], frame1[0], maps[0], output) != 0
            || add_output(call, output, 0, w, h, sum) != 0)
            return -1;
        write_output(call, sum, 0, 1, outimage);
        return 0;
    }

    // stage flows [variant][stage]
    ncnn::Mat flows[8][4];
    ncnn::Mat reversed_flows[8][4];
    for (int k = 0; k < 4; k++)
    {
        ncnn::Mat stage[8];
        ncnn::Mat reversed_stage[8];
        for (int v = 0; v < n; v++)
        {
            if (run_stage(call, flownet, frame0[v], frame1[v], maps[v / 4], flows[v], k, flows[v][k]) != 0)
                return -1;
            if (temporal_tta)
            {
                if (run_stage(call, flownet, frame1[v], frame0[v], reversed_maps[v / 4], reversed_flows[v], k,
                              reversed_flows[v][k]) != 0
                    || check_same_shape(call, flows[v][k], reversed_flows[v][k], k) != 0)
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
                if (!call.quiet)
                    fprintf(stderr, "lattix flownet \"flow%d\" of the eight variants differ in size\n", k);
                return -1;
            }
            // the stage[] headers share the flows' data
            ::average_tta_flows(stage, threads);
            if (temporal_tta)
                ::average_tta_flows(reversed_stage, threads);
        }
    }

    // final runs; each variant's flows and frames go once its outputs are
    // summed into the crop
    for (int v = 0; v < n; v++)
    {
        ncnn::Mat output;
        if (run_final(call, flownet, frame0[v], frame1[v], maps[v / 4], flows[v], output) != 0
            || add_output(call, output, v, w, h, sum) != 0)
            return -1;
        output.release();
        for (int k = 0; k < 4; k++)
            flows[v][k].release();

        if (temporal_tta
            && (run_final(call, flownet, frame1[v], frame0[v], reversed_maps[v / 4], reversed_flows[v], output) != 0
                || add_output(call, output, v, w, h, reversed_sum) != 0))
            return -1;
        for (int k = 0; k < 4; k++)
            reversed_flows[v][k].release();
        frame0[v].release();
        frame1[v].release();
    }

    write_output(call, sum, temporal_tta ? &reversed_sum : 0, n, outimage);
    return 0;
}
