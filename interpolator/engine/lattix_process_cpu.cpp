// The CPU engine for the generations before 4: flow, context and fusion
// networks through ncnn on the CPU, and in loops what the GPU engine does in
// its programs. With spatial TTA the middle runs on the eight flipped and
// transposed variants, whose flows are averaged before the context and
// fusion runs and whose outputs are averaged back; without it, on the frame
// alone (one variant).
#include "lattix.h"

#include <vector>

#include "cpu_frames.h"
#include "cpu_planes.h"

// The loops of cpu_planes.h and cpu_frames.h are called as ::name: Lattix has
// GPU members of the same names.

// Flow of a pair of padded frames (W x H). With the half-resolution flow the
// network runs on halved frames and its flow is doubled in size and value.
static int run_flownet(const CpuCall& call, const ncnn::Net& flownet, const ncnn::Layer* downscale,
                       const ncnn::Layer* upscale, const ncnn::Layer* twice, int flow_planes,
                       const ncnn::Mat& frame0, const ncnn::Mat& frame1, ncnn::Mat& flow)
{
    ncnn::Mat in0 = frame0;
    ncnn::Mat in1 = frame1;
    if (downscale)
    {
        if (downscale->forward(frame0, in0, call.opt) != 0 || unpack_planes(call, in0) != 0
            || downscale->forward(frame1, in1, call.opt) != 0 || unpack_planes(call, in1) != 0)
            return report_no_memory(call, "half-size frame", frame0.w / 2, frame0.h / 2, 3);
    }

    {
        ncnn::Extractor ex = create_extractor(call, flownet);
        if (set_input(call, ex, "flownet", "input0", in0) != 0 || set_input(call, ex, "flownet", "input1", in1) != 0
            || get_output(call, ex, "flownet", "flow", flow) != 0)
            return -1;
    }

    if (downscale)
    {
        ncnn::Mat resized;
        if (upscale->forward(flow, resized, call.opt) != 0 || unpack_planes(call, resized) != 0
            || twice->forward(resized, flow, call.opt) != 0 || unpack_planes(call, flow) != 0)
            return report_no_memory(call, "flow", frame0.w, frame0.h, flow_planes);
    }
    return check_shape(call, flow, frame0.w, frame0.h, flow_planes, "flownet", "flow");
}

// Context features f1..f4 of a padded frame.
static int run_contextnet(const CpuCall& call, const ncnn::Net& contextnet, const ncnn::Mat& frame,
                          const char* flow_blob, const ncnn::Mat& flow, ncnn::Mat features[4])
{
    static const char* const names[4] = {"f1", "f2", "f3", "f4"};
    ncnn::Extractor ex = create_extractor(call, contextnet);
    if (set_input(call, ex, "contextnet", "input.1", frame) != 0
        || set_input(call, ex, "contextnet", flow_blob, flow) != 0)
        return -1;
    for (int i = 0; i < 4; i++)
    {
        if (get_output(call, ex, "contextnet", names[i], features[i]) != 0)
            return -1;
    }
    return 0;
}

// The padded output of the pair (frame0, frame1) with its flow and features.
static int run_fusionnet(const CpuCall& call, const ncnn::Net& fusionnet, const ncnn::Mat& frame0,
                         const ncnn::Mat& frame1, const ncnn::Mat& flow, const ncnn::Mat features0[4],
                         const ncnn::Mat features1[4], ncnn::Mat& output)
{
    static const char* const names0[4] = {"3", "4", "5", "6"};
    static const char* const names1[4] = {"7", "8", "9", "10"};
    ncnn::Extractor ex = create_extractor(call, fusionnet);
    if (set_input(call, ex, "fusionnet", "img0", frame0) != 0 || set_input(call, ex, "fusionnet", "img1", frame1) != 0
        || set_input(call, ex, "fusionnet", "flow", flow) != 0)
        return -1;
    for (int i = 0; i < 4; i++)
    {
        if (set_input(call, ex, "fusionnet", names0[i], features0[i]) != 0)
            return -1;
    }
    for (int i = 0; i < 4; i++)
    {
        if (set_input(call, ex, "fusionnet", names1[i], features1[i]) != 0)
            return -1;
    }
    if (get_output(call, ex, "fusionnet", "output", output) != 0)
        return -1;
    return check_shape(call, output, frame0.w, frame0.h, 3, "fusionnet", "output");
}

// Generation 2's context network takes each half of the four-plane flow.
static int split_flow(const CpuCall& call, const ncnn::Layer* slice, const ncnn::Mat& flow, ncnn::Mat& flow0,
                      ncnn::Mat& flow1)
{
    std::vector<ncnn::Mat> bottoms(1, flow);
    std::vector<ncnn::Mat> tops(2);
    if (slice->forward(bottoms, tops, call.opt) != 0 || unpack_planes(call, tops[0]) != 0
        || unpack_planes(call, tops[1]) != 0)
        return report_no_memory(call, "flow halves", flow.w, flow.h, 2);
    flow0 = tops[0];
    flow1 = tops[1];
    if (check_shape(call, flow0, flow.w, flow.h, 2, "slice", "flow0") != 0
        || check_shape(call, flow1, flow.w, flow.h, 2, "slice", "flow1") != 0)
        return -1;
    return 0;
}

// The older generations make the midpoint whatever the time step. The flows
// of every variant are needed at once (they are averaged); after that each
// variant is taken to its outputs and let go, its outputs summed into the
// crop as they come.
int Lattix::process_cpu(const CpuCall& call, const ncnn::Mat& in0image, const ncnn::Mat& in1image,
                        ncnn::Mat& outimage) const
{
    const int w = in0image.w;
    const int h = in0image.h;
    const int W = (w + 31) / 32 * 32;
    const int H = (h + 31) / 32 * 32;
    const int n = spatial_tta ? 8 : 1; // variants
    const int flow_planes = generation2 ? 4 : 2;

    const ncnn::Layer* downscale = half_res_flow ? downscale_layer : 0;

    // padded frames, and their variants
    ncnn::Mat frame0[8];
    ncnn::Mat frame1[8];
    if (::make_padded_frames(call, in0image, W, H, spatial_tta, frame0) != 0
        || ::make_padded_frames(call, in1image, W, H, spatial_tta, frame1) != 0)
        return -1;

    // flows; with temporal TTA merged with the swapped pair's
    ncnn::Mat flow[8];
    ncnn::Mat reversed_flow[8];
    for (int k = 0; k < n; k++)
    {
        if (run_flownet(call, flownet, downscale, flow_upscale_layer, flow_double_layer, flow_planes, frame0[k],
                        frame1[k], flow[k]) != 0)
            return -1;
    }
    if (temporal_tta)
    {
        for (int k = 0; k < n; k++)
        {
            if (run_flownet(call, flownet, downscale, flow_upscale_layer, flow_double_layer, flow_planes, frame1[k],
                            frame0[k], reversed_flow[k]) != 0)
                return -1;
            ::merge_temporal_flows(flow[k], reversed_flow[k], call.threads);
        }
    }
    if (spatial_tta)
    {
        ::average_tta_flows(flow, call.threads);
        if (temporal_tta)
            ::average_tta_flows(reversed_flow, call.threads);
    }

    // context and fusion, variant by variant
    ncnn::Mat sum;
    ncnn::Mat reversed_sum;
    for (int k = 0; k < n; k++)
    {
        ncnn::Mat flow0;
        ncnn::Mat flow1;
        if (generation2 && split_flow(call, flow_slice_layer, flow[k], flow0, flow1) != 0)
            return -1;

        ncnn::Mat features0[4];
        ncnn::Mat features1[4];
        if (run_contextnet(call, contextnet, frame0[k], "flow.0", generation2 ? flow0 : flow[k], features0) != 0
            || run_contextnet(call, contextnet, frame1[k], generation2 ? "flow.0" : "flow.1",
                              generation2 ? flow1 : flow[k], features1) != 0)
            return -1;
        flow0.release();
        flow1.release();

        ncnn::Mat output;
        if (run_fusionnet(call, fusionnet, frame0[k], frame1[k], flow[k], features0, features1, output) != 0
            || add_output(call, output, k, w, h, sum) != 0)
            return -1;
        output.release();
        flow[k].release();

        if (temporal_tta
            && (run_fusionnet(call, fusionnet, frame1[k], frame0[k], reversed_flow[k], features1, features0,
                              output) != 0
                || add_output(call, output, k, w, h, reversed_sum) != 0))
            return -1;
        reversed_flow[k].release();
        frame0[k].release();
        frame1[k].release();
    }

    write_output(call, sum, temporal_tta ? &reversed_sum : 0, n, outimage);
    return 0;
}
