// One GPU call of the engine: what is fixed for it (sizes, data path, option
// record with the call's allocators) and its one command recorder, with the
// helpers every GPU path records through. Each helper checks what it gets
// back and returns 0, or -1 after a message on standard error.
#pragma once

#include <string>
#include <vector>

#include "command.h"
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

// Push constants from plain ints.
std::vector<ncnn::vk_constant_type> int_constants(const std::vector<int>& values);
