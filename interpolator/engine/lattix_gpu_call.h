// One GPU call of the engine: what is fixed for it (sizes, data path, option
// record with the call's allocators) and its one command recorder, with the
// helpers every GPU path records through. Each helper checks what it gets
// back and returns 0, or -1 after a message on standard error.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "gpu.h"
#include "net.h"
#include "pipeline.h"

struct LattixGpuCall
{
    int w; // frame
    int h;
    int W; // padded to the path's size multiple
    int H;
    bool byte_path;  // 8-bit pixels up and down, converted by the programs
    size_t elemsize; // of the working tensors: 2 with fp16 storage, else 4
    ncnn::Option opt; // flownet.opt with this call's allocators
    ncnn::VkCompute* cmd;
};

// A network input: the blob name and the tensor. The run helper holds the
// tensor only until the extractor has it, so a caller that hands over its
// last reference lets the allocator reuse the memory later in the recording.
struct NetInput
{
    const char* name;
    ncnn::VkMat mat;
};

struct NetOutput
{
    const char* name;
    ncnn::VkMat* mat;
};

// One extractor of net on the call's allocators: sets the inputs in order,
// then extracts the outputs in order into the call's recorder.
int run_network(const LattixGpuCall& call, const ncnn::Net& net, const char* netname,
                std::vector<NetInput> inputs, const std::vector<NetOutput>& outputs);

// Records one program run over a dispatcher of w x h x c.
void record_program(const LattixGpuCall& call, const ncnn::Pipeline* pipeline, const std::vector<ncnn::VkMat>& bindings,
                    const std::vector<ncnn::vk_constant_type>& constants, int w, int h, int c);

// A W x H x c working tensor of the call's element size, packing 1.
int create_working_tensor(const LattixGpuCall& call, ncnn::VkMat& mat, int w, int h, int c, const char* what);

// Checks that a network or layer result is a w x h tensor of channels
// channels at packing elempack in the call's storage; reports it otherwise.
int check_tensor(const LattixGpuCall& call, const ncnn::VkMat& mat, const char* what,
                 int w, int h, int channels, int elempack);

// ncnn's allocator goes on with a buffer the driver refused, so a frame
// whose own tensors cannot fit the device is refused before anything is
// allocated: all the path's tensors together (planes of W x H, plus the two
// frames and the output) against the memory budget, the widest one against
// what a program can bind; reported as "lattix <what> of a w x h frame
// needs ...". The networks' own working memory comes on top.
int check_frame_memory(const ncnn::VulkanDevice* vkdev, const LattixGpuCall& call, const char* what, int planes,
                       int widest_planes);

// Push constants from plain ints.
std::vector<ncnn::vk_constant_type> int_constants(const std::vector<int>& values);

// Records a temporal merge program over a tensor and its swapped pair's
// counterpart, w x h x c of the first (both end up holding the merge).
void record_pair_merge(const LattixGpuCall& call, const ncnn::Pipeline* pipeline, const ncnn::VkMat& mat,
                       const ncnn::VkMat& reversed, int c);

// The call's w x h output tensor: on the byte path one 3-byte element per
// pixel, else three float planes.
int create_output_tensor(const LattixGpuCall& call, ncnn::VkMat& outgpu);

// The inputs of the older generations' fusion network: the pair, the flow
// and both frames' context features (lattix_process_gpu.cpp).
std::vector<NetInput> fusion_inputs(const ncnn::VkMat& img0, const ncnn::VkMat& img1, const ncnn::VkMat& flow,
                                    const ncnn::VkMat features0[4], const ncnn::VkMat features1[4]);

// Generation 4's stage flow blobs, and the inputs of one run of its flow
// network: the pair, the map, then the stage flows already computed, latest
// first (lattix_process_v4.cpp).
extern const char* const v4_stage_names[4];
std::vector<NetInput> v4_stage_inputs(const ncnn::VkMat& img0, const ncnn::VkMat& img1, const ncnn::VkMat& map,
                                      const ncnn::VkMat flows[4], int stages);
