// Lattix: the interpolation engine. The flow network (and, before
// generation 4, the context and fusion networks) of one model directory on
// one Vulkan GPU or on the CPU, our own compute programs around them, and
// the helper layers of the half-resolution flow and generation 2's split.
//
// Life: construct and load on the main thread, then share read-only among
// processing threads, which call the const process() concurrently (all
// per-call state lives on the call; the one lock guards the CPU calls'
// allocators between calls).
#pragma once

#include <string>
#include <vector>

#include "gpu.h"
#include "layer.h"
#include "mat.h"
#include "net.h"
#include "pipeline.h"

#include "cpu_block_allocator.h"
#include "cpu_memory.h"

struct LattixGpuCall; // one GPU call's sizes, options and recorder (lattix_gpu_call.h)
struct CpuCall;       // one CPU call's options and allocator (cpu_frames.h)
class MemoryAdmission; // the memory of the whole run (memory_admission.h)

class Lattix
{
public:
    // gpuid -1 is the CPU. Creates no GPU object and reads no file.
    Lattix(int gpuid, bool spatial_tta = false, bool temporal_tta = false, bool half_res_flow = false,
           int cpu_threads = 1, bool generation2 = false, bool generation4 = false, int size_multiple = 32);
    ~Lattix();

    // Loads the networks of modeldir and builds the pipelines and helper
    // layers. Failures are reported on standard error, a load that runs out
    // of memory as "lattix model does not fit in memory" (what it made is
    // then given back). Returns 0, or -1 when anything failed to load (the
    // engine must then not be used: process refuses to run it).
    int load(const std::wstring& modeldir);

    // Interpolates between two w x h BGR images (3 bytes per pixel, rows
    // packed) into outimage, which holds w x h x 3 bytes. Time steps of
    // exactly 0 and 1 make outimage share an input. Returns 0, or -1 after a
    // reported failure, memory that runs out included (outimage must then
    // not be used as a result).
    int process(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const;

    // The CPU engine's calls draw on admission, the memory of the whole run,
    // instead of each comparing its need with what the system has free at
    // its start (null: they do that). Set before any call; admission must
    // outlive the engine.
    void set_memory_admission(MemoryAdmission* admission);

    // The bytes a CPU call needs for a w x h frame (0 on a GPU).
    double cpu_call_need(int w, int h) const;

    // What its calls are called in messages: "interpolation", or "spatial
    // TTA" with -x.
    const char* call_name() const;

private:
    // tests load as on a device without 16-bit or 8-bit storage, and run the
    // CPU engine with a memory budget of their own
    friend struct LattixTesting;

    // load with the device's storage features limited to those allowed
    int load_with_storage(const std::wstring& modeldir, bool allow_fp16_storage, bool allow_int8_storage);
    int load_networks(const std::wstring& modeldir, bool allow_fp16_storage, bool allow_int8_storage);
    // releases the networks, the pipelines and the helper layers
    void unload();
    int create_pipelines();
    int create_helper_layers();
    // every network, pipeline and layer the flags need exists
    bool loaded() const;

    // the GPU paths around one recorder and one submission
    // (lattix_gpu_call.cpp); process() has handed back the time steps 0 and 1
    int process_gpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const;
    // the upload, the path's recording and the download of a call whose
    // option record has its allocators
    int run_gpu_call(LattixGpuCall& call, const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                     ncnn::Mat& outimage) const;
    // from the two uploaded frames to the output tensor, post-processing
    // included: older generations (lattix_process_gpu.cpp: plain, -u, -z,
    // generation 2's split) and generation 4 (lattix_process_v4.cpp)
    int record_plain(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, ncnn::VkMat& outgpu) const;
    int record_v4(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, float timestep, ncnn::VkMat& outgpu) const;
    int record_v4_temporal(LattixGpuCall& call, const ncnn::VkMat& padded0, const ncnn::VkMat& padded1,
                           const ncnn::VkMat& map, const ncnn::VkMat& reversed_map, ncnn::VkMat& padded_output) const;
    // spatial TTA on the GPU (lattix_process_gpu_tta.cpp, lattix_process_v4_tta.cpp)
    int record_plain_tta(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, ncnn::VkMat& outgpu) const;
    int record_v4_tta(LattixGpuCall& call, const ncnn::VkMat& frame0, const ncnn::VkMat& frame1, float timestep, ncnn::VkMat& outgpu) const;
    // their shared pieces: the eight padded variants of a frame, the flow
    // average over the variants, the averaged output
    int preprocess_tta(LattixGpuCall& call, const ncnn::VkMat& frame, ncnn::VkMat padded[8]) const;
    int average_tta_flows(LattixGpuCall& call, const ncnn::VkMat flows[8], const char* what) const;
    int postprocess_tta(LattixGpuCall& call, const ncnn::VkMat padded_outputs[8], ncnn::VkMat& outgpu) const;
    // pieces of the older generations' path
    int run_flow(LattixGpuCall& call, const ncnn::VkMat& padded0, const ncnn::VkMat& padded1, ncnn::VkMat& flow) const;
    int run_context(LattixGpuCall& call, const ncnn::VkMat& padded, const char* flow_blob, const ncnn::VkMat& flow, ncnn::VkMat features[4]) const;
    int preprocess(LattixGpuCall& call, const ncnn::VkMat& frame, ncnn::VkMat& padded) const;
    int postprocess(LattixGpuCall& call, const ncnn::VkMat& padded_output, ncnn::VkMat& outgpu) const;

    // the CPU engine (lattix_cpu_call.cpp): refuses a frame that needs more
    // than the available bytes, then runs the path of the generation;
    // process() has handed back the time steps 0 and 1
    int process_on_cpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage,
                       double available) const;
    // the bytes a CPU call needs for a w x h frame, by cpu_memory
    double cpu_frame_need(int w, int h) const;
    // at load: the figures of cpu_memory from two measured calls
    void measure_cpu_memory();
    // a quiet call of the CPU path and the most bytes it held at once;
    // returns the path's result
    int measure_cpu_call(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage,
                         size_t* peak) const;
    // the CPU engine's paths (lattix_process_cpu.cpp, lattix_process_v4_cpu.cpp)
    int process_cpu(const CpuCall& call, const ncnn::Mat& in0image, const ncnn::Mat& in1image,
                    ncnn::Mat& outimage) const;
    int process_v4_cpu(const CpuCall& call, const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                       ncnn::Mat& outimage) const;
    // a CPU call's allocator: an idle one of the pool, or a new one (null
    // when none can be made: the call then runs on ncnn's default); given
    // back when the call ends, which never fails
    CpuBlockAllocator* take_cpu_allocator() const;
    void give_back_cpu_allocator(CpuBlockAllocator* allocator) const;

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
    // what a call of the CPU engine needs, measured by load
    CpuMemoryFigures cpu_memory;
    // the run's memory, when the CPU calls share it
    MemoryAdmission* memory_admission;
    // the CPU calls' allocators not in use, one per call that ran at once:
    // each keeps the working memory of its last frame size between calls,
    // so that frames of one size do not fault it in anew
    mutable ncnn::Mutex cpu_allocators_lock;
    mutable std::vector<CpuBlockAllocator*> idle_cpu_allocators;
    mutable size_t cpu_allocators_made; // the list has room for all of them
};
