// Orvex: the upscaler's engine. One super-resolution network on one Vulkan
// GPU, our own pre- and post-processing compute pipelines around it, and
// three bicubic resize layers for an alpha plane.
//
// Life: construct on the main thread, load, set scale/tilesize/tile_margin/
// quiet, then share read-only among processing threads, which call the const
// process() concurrently (all per-call state lives on the call; no lock).
#pragma once

#include <string>

#include "command.h"
#include "net.h"
#include "pipeline.h"

class Orvex
{
public:
    Orvex(int gpu_index, bool spatial_tta = false);
    ~Orvex();

    // Loads the network and builds the pipelines. A model file that does not
    // open is reported on standard error ("_wfopen %ls failed\n"), as is a
    // load that runs out of memory ("orvex model does not fit in memory\n":
    // what it made is given back). Returns 0, or -1 when anything failed to
    // load (the engine is then unusable and process() writes nothing).
    // Storage follows net.opt as load_param leaves it: int8s modules (raw
    // byte transfer) with fp16 and int8 storage, fp16s with fp16 storage
    // only, plain otherwise; without fp16 storage fp16 packing is cleared
    // too, so that the plain modules meet 4-byte network tensors.
    int load(const std::wstring& param_path, const std::wstring& model_path);

    // Upscales inimage (w x h pixels of elempack 3 BGR or 4 BGRA bytes, rows
    // packed) into outimage, whose data must hold (w*scale) x (h*scale)
    // pixels of the same kind; no byte outside either buffer is touched.
    // Prints "%.2f%%\n" per tile unless quiet. Margins beyond the image are
    // mirrored, repeatedly for images smaller than the margin. Alpha is
    // resized bicubically tile by tile, at any scale.
    // Returns 0, or -1 after a library failure, memory that runs out or a
    // network output that does not match scale (reported on standard error;
    // outimage is then partly written).
    int process(const ncnn::Mat& inimage, ncnn::Mat& outimage) const;

public:
    // set by the caller after load
    int scale;
    int tilesize;
    int tile_margin;
    bool quiet;

    // the network and its options; tests may change net.opt before load
    ncnn::Net net;

private:
    int load_on_device(const ncnn::VulkanDevice* vkdev, const std::wstring& param_path, const std::wstring& model_path);
    // releases the network, the pipelines and the layers
    void unload();

    // one call's fixed values and allocators (orvex_process.cpp)
    struct Call;
    int process_row(const Call& call, int yi) const;
    int process_tile(const Call& call, ncnn::VkCompute& cmd, const ncnn::VkMat& strip, ncnn::VkMat& rowout, int yi, int xi) const;
    int resize_alpha(const Call& call, ncnn::VkCompute& cmd, const ncnn::VkMat& alpha, ncnn::VkMat& resized) const;

    ncnn::Pipeline* preproc_pipeline;
    ncnn::Pipeline* postproc_pipeline;
    ncnn::Layer* bicubic_2x;
    ncnn::Layer* bicubic_3x;
    ncnn::Layer* bicubic_4x;
    bool spatial_tta;
};
