// Lattix: the interpolation engine. The flow network (and, before
// generation 4, the context and fusion networks) of one model directory on
// one Vulkan GPU or on the CPU, our own compute programs around them, and
// the helper layers of the half-resolution flow and generation 2's split.
//
// Life: construct and load on the main thread, then share read-only among
// processing threads, which call the const process() concurrently (all
// per-call state lives on the call; no lock).
#pragma once

#include <string>

#include "gpu.h"
#include "layer.h"
#include "mat.h"
#include "net.h"
#include "pipeline.h"

class Lattix
{
public:
    // gpuid -1 is the CPU. Creates no GPU object and reads no file.
    Lattix(int gpuid, bool spatial_tta = false, bool temporal_tta = false, bool half_res_flow = false,
           int cpu_threads = 1, bool generation2 = false, bool generation4 = false, int size_multiple = 32);
    ~Lattix();

    // Loads the networks of modeldir and builds the pipelines and helper
    // layers. Failures are reported on standard error. Returns 0, or -1 when
    // anything failed to load (the engine must then not be used).
    int load(const std::wstring& modeldir);

    // Interpolates between two w x h BGR images (3 bytes per pixel, rows
    // packed) into outimage, which holds w x h x 3 bytes. Time steps of
    // exactly 0 and 1 make outimage share an input. Returns 0, or -1 after a
    // reported failure (outimage must then not be used as a result).
    int process(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const;

private:
    // the CPU engine's paths (lattix_process_cpu.cpp, lattix_process_v4_cpu.cpp)
    int process_cpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const;
    int process_v4_cpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const;

private:
    const ncnn::VulkanDevice* vkdev;
    ncnn::Net flownet;
    ncnn::Net contextnet;
    ncnn::Net fusionnet;
    ncnn::Pipeline* preproc_pipeline;
    ncnn::Pipeline* postproc_pipeline;
    ncnn::Pipeline* flow_tta_avg_pipeline;
    ncnn::Pipeline* flow_tta_temporal_avg_pipeline;
    ncnn::Pipeline* out_tta_temporal_avg_pipeline;
    ncnn::Pipeline* timestep_pipeline;
    ncnn::Layer* downscale_layer;
    ncnn::Layer* flow_upscale_layer;
    ncnn::Layer* flow_double_layer;
    ncnn::Layer* flow_slice_layer;
    bool spatial_tta;
    bool temporal_tta;
    bool half_res_flow;
    int cpu_threads;
    bool generation2;
    bool generation4;
    int size_multiple;
};
