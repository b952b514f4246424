// Warp: the interpolation networks' custom layer "lattix.Warp". Warps an
// image backwards by a two-channel flow with bilinear sampling: output(x, y)
// is the image at (x + dx, y + dy), clamped to the picture, where dx and dy
// are the flow's channels 0 and 1 in pixels.
//
// ncnn creates, prepares and runs it inside a network; both forwards are
// const and keep no state, so extractors on several threads may share it.
// The compiled programs are process-wide, one per program, storage format
// and device, compiled on first use under a lock of their own.
#pragma once

#include <vector>

#include "layer.h"
#include "pipeline.h"

class Warp : public ncnn::Layer
{
public:
    Warp();

    // Builds the three GPU programs (pack-8 too, in every storage format)
    // for opt's storage format; nothing on a CPU network (vkdev null).
    // Returns 0, or -1 with a message when a program fails to build or the
    // tensors are bfloat16, which the programs do not read.
    virtual int create_pipeline(const ncnn::Option& opt);
    // Releases the programs; the destructor does not.
    virtual int destroy_pipeline(const ncnn::Option& opt);

    // bottoms: the image (w x h x c) and the flow (w x h, at least two
    // channels). tops[0]: the warped image, of the image's shape, element
    // size and packing. Returns 0; -1 with a message on standard error for
    // inputs that do not fit together (nothing is read); -100 when the
    // output cannot be allocated.
    // CPU: float32 tensors of elempack 1; the output comes from
    // opt.blob_allocator, and opt.num_threads threads share the channels.
    // GPU: any elempack of 1, 4 or 8 for the image and any packing for the
    // flow, both in the network's storage; the output comes from
    // opt.blob_vkallocator and the work is only recorded into cmd.
    virtual int forward(const std::vector<ncnn::Mat>& bottom_blobs, std::vector<ncnn::Mat>& top_blobs,
                        const ncnn::Option& opt) const;
    virtual int forward(const std::vector<ncnn::VkMat>& bottom_blobs, std::vector<ncnn::VkMat>& top_blobs,
                        ncnn::VkCompute& cmd, const ncnn::Option& opt) const;

    // overloads of the base class that we do not replace
    using ncnn::Layer::forward;

public:
    ncnn::Pipeline* pack1_pipeline;
    ncnn::Pipeline* pack4_pipeline;
    ncnn::Pipeline* pack8_pipeline;
};

// The creator registered as "lattix.Warp"; userdata is unused.
ncnn::Layer* Warp_layer_creator(void* userdata);

// How many times this process has compiled a Warp program; lets tests check
// that layers and networks share the compiled words.
int warp_compile_count();
