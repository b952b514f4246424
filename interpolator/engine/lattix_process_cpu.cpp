// The CPU engine for the generations before 4: flow, context and fusion
// networks through ncnn on the CPU, and in loops what the GPU engine does in
// its programs. With spatial TTA the middle runs on the eight flipped and
// transposed variants, whose flows are averaged before the context and
// fusion runs and whose outputs are averaged back; without it, on the frame
// alone (one variant).
#include "lattix.h"

#include "cpu_frames.h"
#include "cpu_planes.h"
#include "lattix_images.h"
#include "tta_variants.h"

// The loops of cpu_planes.h and cpu_frames.h are called as ::name: Lattix has
// GPU members of the same names.

namespace {

// What one call shares among its steps.
struct CpuCall
{
    ncnn::Option opt; // flownet's, for the helper layers
    int threads;
    int flow_planes;  // 2, or 4 for generation 2
};

} // namespace

// Flow of a pair of padded frames (W x H). With the half-resolution flow the
// network runs on halved frames and its flow is doubled in size and value.
static int run_flownet(const ncnn::Net& flownet, const ncnn::Layer* downscale, const ncnn::Layer* upscale,
                       const ncnn::Layer* twice, const CpuCall& call, const ncnn::Mat& frame0,
                       const ncnn::Mat& frame1, ncnn::Mat& flow)
{
    ncnn::Mat in0 = frame0;
    ncnn::Mat in1 = frame1;
    if (downscale)
    {
        if (downscale->forward(frame0, in0, call.opt) != 0 || unpack_planes(in0, call.opt) != 0
            || downscale->forward(frame1, in1, call.opt) != 0 || unpack_planes(in1, call.opt) != 0)
            return report_no_memory("half-size frame", frame0.w / 2, frame0.h / 2, 3);
    }

    {
        ncnn::Extractor ex = flownet.create_extractor();
        if (set_input(ex, "flownet", "input0", in0) != 0 || set_input(ex, "flownet", "input1", in1) != 0
            || get_output(ex, "flownet", "flow", flow, call.opt) != 0)
            return -1;
    }

    if (downscale)
    {
        ncnn::Mat resized;
        if (upscale->forward(flow, resized, call.opt) != 0 || unpack_planes(resized, call.opt) != 0
            || twice->forward(resized, flow, call.opt) != 0 || unpack_planes(flow, call.opt) != 0)
            return report_no_memory("flow", frame0.w, frame0.h, call.flow_planes);
    }
    return check_shape(flow, frame0.w, frame0.h, call.flow_planes, "flownet", "flow");
}

// Context features f1..f4 of a padded frame.
static int run_contextnet(const ncnn::Net& contextnet, const CpuCall& call, const ncnn::Mat& frame,
                          const char* flow_blob, const ncnn::Mat& flow, ncnn::Mat features[4])
{
    static const char* const names[4] = {"f1", "f2", "f3", "f4"};
    ncnn::Extractor ex = contextnet.create_extractor();
    if (set_input(ex, "contextnet", "input.1", frame) != 0 || set_input(ex, "contextnet", flow_blob, flow) != 0)
        return -1;
    for (int i = 0; i < 4; i++)
    {
        if (get_output(ex, "contextnet", names[i], features[i], call.opt) != 0)
            return -1;
    }
    return 0;
}

// The padded output of the pair (frame0, frame1) with its flow and features.
static int run_fusionnet(const ncnn::Net& fusionnet, const CpuCall& call, const ncnn::Mat& frame0,
                         const ncnn::Mat& frame1, const ncnn::Mat& flow, const ncnn::Mat features0[4],
                         const ncnn::Mat features1[4], ncnn::Mat& output)
{
    static const char* const names0[4] = {"3", "4", "5", "6"};
    static const char* const names1[4] = {"7", "8", "9", "10"};
    ncnn::Extractor ex = fusionnet.create_extractor();
    if (set_input(ex, "fusionnet", "img0", frame0) != 0 || set_input(ex, "fusionnet", "img1", frame1) != 0
        || set_input(ex, "fusionnet", "flow", flow) != 0)
        return -1;
    for (int i = 0; i < 4; i++)
    {
        if (set_input(ex, "fusionnet", names0[i], features0[i]) != 0)
            return -1;
    }
    for (int i = 0; i < 4; i++)
    {
        if (set_input(ex, "fusionnet", names1[i], features1[i]) != 0)
            return -1;
    }
    if (get_output(ex, "fusionnet", "output", output, call.opt) != 0)
        return -1;
    return check_shape(output, frame0.w, frame0.h, 3, "fusionnet", "output");
}

// The older generations make the midpoint whatever the time step.
int Lattix::process_cpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float /*timestep*/,
                        ncnn::Mat& outimage) const
{
    // process() has checked the pair (two images of one size) and handed
    // back an input for the time steps 0 and 1
    const int w = in0image.w;
    const int h = in0image.h;
    if (!check_output_image(outimage, w, h))
        return -1;
    const int W = (w + 31) / 32 * 32;
    const int H = (h + 31) / 32 * 32;
    const int n = spatial_tta ? 8 : 1; // variants

    CpuCall call;
    call.opt = flownet.opt;
    call.threads = cpu_threads > 0 ? cpu_threads : 1;
    call.flow_planes = generation2 ? 4 : 2;

    const ncnn::Layer* downscale = half_res_flow ? downscale_layer : 0;

    // padded frames, and their variants
    ncnn::Mat frame0[8];
    ncnn::Mat frame1[8];
    if (::make_padded_frames(in0image, W, H, spatial_tta, frame0, call.threads) != 0
        || ::make_padded_frames(in1image, W, H, spatial_tta, frame1, call.threads) != 0)
        return -1;

    // flows; with temporal TTA merged with the swapped pair's
    ncnn::Mat flow[8];
    ncnn::Mat reversed_flow[8];
    for (int k = 0; k < n; k++)
    {
        if (run_flownet(flownet, downscale, flow_upscale_layer, flow_double_layer, call, frame0[k], frame1[k],
                        flow[k]) != 0)
            return -1;
    }
    if (temporal_tta)
    {
        for (int k = 0; k < n; k++)
        {
            if (run_flownet(flownet, downscale, flow_upscale_layer, flow_double_layer, call, frame1[k], frame0[k],
                            reversed_flow[k]) != 0)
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

    // generation 2: the context network takes each half of the flow
    ncnn::Mat flow0[8];
    ncnn::Mat flow1[8];
    if (generation2)
    {
        for (int k = 0; k < n; k++)
        {
            std::vector<ncnn::Mat> bottoms(1, flow[k]);
            std::vector<ncnn::Mat> tops(2);
            if (flow_slice_layer->forward(bottoms, tops, call.opt) != 0 || unpack_planes(tops[0], call.opt) != 0
                || unpack_planes(tops[1], call.opt) != 0)
                return report_no_memory("flow halves", flow[k].w, flow[k].h, 2);
            flow0[k] = tops[0];
            flow1[k] = tops[1];
            if (check_shape(flow0[k], flow[k].w, flow[k].h, 2, "slice", "flow0") != 0
                || check_shape(flow1[k], flow[k].w, flow[k].h, 2, "slice", "flow1") != 0)
                return -1;
        }
    }

    // context and fusion, variant by variant
    ncnn::Mat output[8];
    ncnn::Mat reversed_output[8];
    for (int k = 0; k < n; k++)
    {
        ncnn::Mat features0[4];
        ncnn::Mat features1[4];
        if (run_contextnet(contextnet, call, frame0[k], "flow.0", generation2 ? flow0[k] : flow[k], features0) != 0
            || run_contextnet(contextnet, call, frame1[k], generation2 ? "flow.0" : "flow.1",
                              generation2 ? flow1[k] : flow[k], features1) != 0)
            return -1;
        if (run_fusionnet(fusionnet, call, frame0[k], frame1[k], flow[k], features0, features1, output[k]) != 0)
            return -1;
        if (temporal_tta
            && run_fusionnet(fusionnet, call, frame1[k], frame0[k], reversed_flow[k], features1, features0,
                             reversed_output[k]) != 0)
            return -1;
    }

    // crop, scale and convert
    ncnn::Mat result;
    if (::crop_scaled(output, temporal_tta ? reversed_output : 0, n, w, h, result, call.threads) != 0)
        return report_no_memory("result", w, h, 3);
    ::write_result(result, outimage);
    return 0;
}
