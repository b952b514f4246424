// The frame of every GPU call: allocators, upload, the path's recording,
// post-processing, download and the one submission; and the helpers the
// paths record through.
#include "lattix.h"
#include "lattix_gpu_call.h"
#include "lattix_images.h"

#include <stdio.h>

#include <algorithm>
#include <new>

#include "gpu_memory_guard.h"

int run_network(const LattixGpuCall& call, const ncnn::Net& net, const char* netname,
                std::vector<NetInput> inputs, const std::vector<NetOutput>& outputs)
{
    ncnn::Extractor ex = net.create_extractor();
    ex.set_blob_vkallocator(call.opt.blob_vkallocator);
    ex.set_workspace_vkallocator(call.opt.blob_vkallocator);
    ex.set_staging_vkallocator(call.opt.staging_vkallocator);

    for (const NetInput& input : inputs)
    {
        if (ex.input(input.name, input.mat) != 0)
        {
            fprintf(stderr, "lattix %s has no input blob \"%s\"\n", netname, input.name);
            return -1;
        }
    }
    // the extractor holds the inputs now
    inputs.clear();

    for (const NetOutput& output : outputs)
    {
        int ret = ex.extract(output.name, *output.mat, *call.cmd);
        if (ret != 0 || output.mat->empty())
        {
            fprintf(stderr, "lattix %s: extracting \"%s\" failed %d\n", netname, output.name, ret);
            return -1;
        }
    }
    return 0;
}

void record_program(const LattixGpuCall& call, const ncnn::Pipeline* pipeline, const std::vector<ncnn::VkMat>& bindings,
                    const std::vector<ncnn::vk_constant_type>& constants, int w, int h, int c)
{
    ncnn::VkMat dispatcher;
    dispatcher.w = w;
    dispatcher.h = h;
    dispatcher.c = c;
    call.cmd->record_pipeline(pipeline, bindings, constants, dispatcher);
}

int create_working_tensor(const LattixGpuCall& call, ncnn::VkMat& mat, int w, int h, int c, const char* what)
{
    mat.create(w, h, c, call.elemsize, 1, call.opt.blob_vkallocator);
    if (mat.empty())
    {
        fprintf(stderr, "lattix %s allocation failed, %d x %d x %d\n", what, w, h, c);
        return -1;
    }
    return 0;
}

int check_tensor(const LattixGpuCall& call, const ncnn::VkMat& mat, const char* what,
                 int w, int h, int channels, int elempack)
{
    bool fits = !mat.empty() && mat.dims == 3 && mat.c * mat.elempack == channels
                && mat.elemsize == call.elemsize * mat.elempack;
    if (w >= 0)
        fits = fits && mat.w == w && mat.h == h;
    if (elempack > 0)
        fits = fits && mat.elempack == elempack;
    if (!fits)
    {
        fprintf(stderr, "lattix %s is %d x %d x %d (elempack %d, elemsize %d), expected %d x %d x %d of the network's storage\n",
                what, mat.w, mat.h, mat.c * mat.elempack, mat.elempack, (int)mat.elemsize, w, h, channels);
        return -1;
    }
    return 0;
}

std::vector<ncnn::vk_constant_type> int_constants(const std::vector<int>& values)
{
    std::vector<ncnn::vk_constant_type> constants(values.size());
    for (size_t i = 0; i < values.size(); i++)
        constants[i].i = values[i];
    return constants;
}

void record_pair_merge(const LattixGpuCall& call, const ncnn::Pipeline* pipeline, const ncnn::VkMat& mat,
                       const ncnn::VkMat& reversed, int c)
{
    std::vector<ncnn::VkMat> bindings = {mat, reversed};
    record_program(call, pipeline, bindings, int_constants({mat.w, mat.h, (int)mat.cstep}), mat.w, mat.h, c);
}

int create_output_tensor(const LattixGpuCall& call, ncnn::VkMat& outgpu)
{
    if (call.byte_path)
        outgpu.create(call.w, call.h, (size_t)3u, 1, call.opt.blob_vkallocator);
    else
        outgpu.create(call.w, call.h, 3, (size_t)4u, 1, call.opt.blob_vkallocator);
    if (outgpu.empty())
    {
        fprintf(stderr, "lattix output allocation failed, %d x %d\n", call.w, call.h);
        return -1;
    }
    return 0;
}

int Lattix::preprocess(LattixGpuCall& call, const ncnn::VkMat& frame, ncnn::VkMat& padded) const
{
    if (create_working_tensor(call, padded, call.W, call.H, 3, "padded frame") != 0)
        return -1;

    std::vector<ncnn::VkMat> bindings(2);
    bindings[0] = frame;
    bindings[1] = padded;
    const std::vector<ncnn::vk_constant_type> constants = int_constants(
        {frame.w, frame.h, (int)frame.cstep, padded.w, padded.h, (int)padded.cstep});
    record_program(call, preproc_pipeline, bindings, constants, padded.w, padded.h, 3);
    return 0;
}

int Lattix::postprocess(LattixGpuCall& call, const ncnn::VkMat& padded_output, ncnn::VkMat& outgpu) const
{
    // on the byte path the program's local z of 3 covers the three colour
    // planes of each 3-byte element
    if (create_output_tensor(call, outgpu) != 0)
        return -1;

    std::vector<ncnn::VkMat> bindings(2);
    bindings[0] = padded_output;
    bindings[1] = outgpu;
    const std::vector<ncnn::vk_constant_type> constants = int_constants(
        {padded_output.w, padded_output.h, (int)padded_output.cstep, outgpu.w, outgpu.h, (int)outgpu.cstep});
    record_program(call, postproc_pipeline, bindings, constants, outgpu.w, outgpu.h, outgpu.c);
    return 0;
}

// Host side of the frames: on the byte path headers over the caller's
// pixels, sized to exactly w x h x 3 bytes (ncnn would round the element
// count up to 16 bytes and copy past the buffer); else RGB float planes.
static int make_host_frame(const ncnn::Mat& image, int w, int h, bool byte_path, ncnn::Mat& frame)
{
    if (byte_path)
    {
        frame = ncnn::Mat(w, h, image.data, (size_t)3u, 1);
        frame.cstep = (size_t)w * h;
        return 0;
    }

    frame = ncnn::Mat::from_pixels((const unsigned char*)image.data, ncnn::Mat::PIXEL_BGR2RGB, w, h);
    if (frame.empty())
    {
        fprintf(stderr, "lattix frame conversion failed, %d x %d\n", w, h);
        return -1;
    }
    return 0;
}

static int upload(LattixGpuCall& call, const ncnn::Mat& host, ncnn::VkMat& frame)
{
    call.cmd->record_clone(host, frame, call.opt);
    if (frame.empty())
    {
        fprintf(stderr, "lattix frame upload failed, %d x %d\n", call.w, call.h);
        return -1;
    }
    return 0;
}

// Records the download, submits everything and writes outimage's pixels.
static int download(LattixGpuCall& call, const ncnn::VkMat& outgpu, ncnn::Mat& outimage)
{
    if (call.byte_path)
    {
        ncnn::Mat host(call.w, call.h, outimage.data, (size_t)3u, 1);
        host.cstep = (size_t)call.w * call.h;
        call.cmd->record_clone(outgpu, host, call.opt);
        // a header that did not match the tensor would have been replaced
        // by a buffer of ncnn's own, leaving outimage unwritten
        if (host.data != outimage.data)
        {
            fprintf(stderr, "lattix output download does not fit %d x %d\n", call.w, call.h);
            return -1;
        }
        int ret = call.cmd->submit_and_wait();
        if (ret != 0)
        {
            fprintf(stderr, "lattix submit_and_wait failed %d\n", ret);
            return -1;
        }
        return 0;
    }

    ncnn::Mat host;
    call.cmd->record_clone(outgpu, host, call.opt);
    int ret = call.cmd->submit_and_wait();
    if (ret != 0)
    {
        fprintf(stderr, "lattix submit_and_wait failed %d\n", ret);
        return -1;
    }
    if (host.empty() || host.w != call.w || host.h != call.h || host.c != 3 || host.elemsize != 4)
    {
        fprintf(stderr, "lattix output download failed, %d x %d\n", call.w, call.h);
        return -1;
    }
    host.to_pixels((unsigned char*)outimage.data, ncnn::Mat::PIXEL_RGB2BGR);
    return 0;
}

int check_frame_memory(const ncnn::VulkanDevice* vkdev, const LattixGpuCall& call, const char* what, int planes,
                       int widest_planes)
{
    const double plane_bytes = (double)call.W * call.H * call.elemsize;
    // the two frames and the output, on the device and in staging
    const double frame_bytes = (double)call.w * call.h * (call.byte_path ? 3 : 12);
    const double need = plane_bytes * planes + frame_bytes * 3 * 2;
    const double budget = (double)vkdev->get_heap_budget() * 1024 * 1024;
    if (need > budget)
    {
        fprintf(stderr, "lattix %s of a %d x %d frame needs about %.0f MB of GPU memory, more than the device's %.0f MB\n",
                what, call.w, call.h, need / (1024 * 1024), budget / (1024 * 1024));
        return -1;
    }

    const double widest = std::max(plane_bytes * widest_planes, frame_bytes);
    const double range = (double)vkdev->info.physicalDeviceProperties().limits.maxStorageBufferRange;
    if (widest > range)
    {
        fprintf(stderr, "lattix %s of a %d x %d frame needs buffers of %.0f MB, more than the device binds (%.0f MB)\n",
                what, call.w, call.h, widest / (1024 * 1024), range / (1024 * 1024));
        return -1;
    }
    return 0;
}

// Planes of W x H the plain paths hold at once at most: both padded frames,
// the flows (both orders with temporal TTA), generation 2's halves, the
// time-step maps and stage flows of generation 4, and the outputs.
static int plain_path_planes(bool generation2, bool generation4, bool temporal_tta)
{
    const int orders = temporal_tta ? 2 : 1;
    if (generation4)
        return 6 + orders + (temporal_tta ? 4 * 5 * 2 : 0) + 3 * orders;
    const int flow = generation2 ? 4 : 2;
    return 6 + flow * orders + (generation2 ? 4 : 0) + 3 * orders;
}

int Lattix::process_gpu(const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep, ncnn::Mat& outimage) const
{
    // generation 4 pads to the model's size multiple, the older ones to 32
    const int multiple = generation4 ? size_multiple : 32;
    const int w = in0image.w;
    const int h = in0image.h;
    if (!check_output_image(outimage, w, h))
        return -1;
    if (multiple < 1)
    {
        fprintf(stderr, "lattix process: invalid size multiple %d\n", multiple);
        return -1;
    }

    LattixGpuCall call;
    call.w = w;
    call.h = h;
    call.W = (w + multiple - 1) / multiple * multiple;
    call.H = (h + multiple - 1) / multiple * multiple;
    call.opt = flownet.opt;
    call.byte_path = call.opt.use_fp16_storage && call.opt.use_int8_storage;
    call.elemsize = call.opt.use_fp16_storage || call.opt.use_fp16_packed ? 2u : 4u;
    call.cmd = 0;
    // spatial TTA checks its eightfold need itself
    if (!spatial_tta)
    {
        // a padded frame has 3 planes, generation 2's flow 4, generation 4's stage flows 5
        const int widest_planes = generation4 && temporal_tta ? 5 : generation2 ? 4 : 3;
        if (check_frame_memory(vkdev, call, "interpolation", plain_path_planes(generation2, generation4, temporal_tta),
                               widest_planes) != 0)
            return -1;
    }

    ncnn::VkAllocator* blob_vkallocator = 0;
    ncnn::VkAllocator* staging_vkallocator = 0;

    // ncnn and the driver throw std::bad_alloc when memory runs out: the
    // call then fails as any other, having given back what it took
    int ret = -1;
    bool out_of_memory = false;
    try
    {
        blob_vkallocator = vkdev->acquire_blob_allocator();
        staging_vkallocator = vkdev->acquire_staging_allocator();
        if (!blob_vkallocator || !staging_vkallocator)
        {
            fprintf(stderr, "lattix could not acquire the device's allocators\n");
        }
        else
        {
            call.opt.blob_vkallocator = blob_vkallocator;
            call.opt.workspace_vkallocator = blob_vkallocator;
            call.opt.staging_vkallocator = staging_vkallocator;
            ret = run_gpu_call(call, in0image, in1image, timestep, outimage);
        }
    }
    catch (const std::bad_alloc&)
    {
        fprintf(stderr, "lattix %s of a %d x %d frame does not fit in memory\n", call_name(), w, h);
        ret = -1;
        out_of_memory = true;
    }
    give_back_call_allocators(vkdev, blob_vkallocator, staging_vkallocator, out_of_memory);
    return ret;
}

int Lattix::run_gpu_call(LattixGpuCall& call, const ncnn::Mat& in0image, const ncnn::Mat& in1image, float timestep,
                         ncnn::Mat& outimage) const
{
    // everything allocated from the call's allocators lives in this frame,
    // the recorder (which holds the staging buffers) longest
    ncnn::VkCompute cmd(vkdev);
    call.cmd = &cmd;

    ncnn::Mat host0;
    ncnn::Mat host1;
    ncnn::VkMat frame0;
    ncnn::VkMat frame1;
    ncnn::VkMat outgpu;
    if (make_host_frame(in0image, call.w, call.h, call.byte_path, host0) != 0
        || make_host_frame(in1image, call.w, call.h, call.byte_path, host1) != 0
        || upload(call, host0, frame0) != 0
        || upload(call, host1, frame1) != 0)
        return -1;

    int ret;
    if (spatial_tta)
        ret = generation4 ? record_v4_tta(call, frame0, frame1, timestep, outgpu) : record_plain_tta(call, frame0, frame1, outgpu);
    else
        ret = generation4 ? record_v4(call, frame0, frame1, timestep, outgpu) : record_plain(call, frame0, frame1, outgpu);

    frame0.release();
    frame1.release();
    if (ret != 0)
        return -1;
    return download(call, outgpu, outimage);
}
