// Lattix set-up: construction, model loading, the engine's pipelines and
// helper layers, and their release.
#include "lattix.h"

#include <stdio.h>

#include <new>

#include "console.h"
#include "files.h"
#include "gpu_memory_guard.h"
#include "lattix_pipelines.h"
#include "memory_admission.h"
#include "paramdict.h"
#include "warp.h"

Lattix::Lattix(int gpuid, bool _spatial_tta, bool _temporal_tta, bool _half_res_flow,
               int _cpu_threads, bool _generation2, bool _generation4, int _size_multiple)
{
    vkdev = gpuid >= 0 ? ncnn::get_gpu_device(gpuid) : 0;
    preproc_pipeline = 0;
    postproc_pipeline = 0;
    flow_tta_avg_pipeline = 0;
    flow_tta_temporal_avg_pipeline = 0;
    out_tta_temporal_avg_pipeline = 0;
    timestep_pipeline = 0;
    downscale_layer = 0;
    flow_upscale_layer = 0;
    flow_double_layer = 0;
    flow_slice_layer = 0;
    spatial_tta = _spatial_tta;
    temporal_tta = _temporal_tta;
    half_res_flow = _half_res_flow;
    cpu_threads = _cpu_threads;
    generation2 = _generation2;
    generation4 = _generation4;
    size_multiple = _size_multiple;
    cpu_memory.fixed_bytes = 0;
    cpu_memory.bytes_per_pixel = 0;
    memory_admission = 0;
    cpu_allocators_made = 0;
}

static void destroy_helper_layer(ncnn::Layer* layer, const ncnn::Option& opt)
{
    if (!layer)
        return;
    layer->destroy_pipeline(opt);
    delete layer;
}

Lattix::~Lattix()
{
    unload();

    // no call runs any more: every allocator is idle
    for (size_t i = 0; i < idle_cpu_allocators.size(); i++)
    {
        if (memory_admission)
            memory_admission->forget(idle_cpu_allocators[i]);
        delete idle_cpu_allocators[i];
    }
}

void Lattix::unload()
{
    delete preproc_pipeline;
    delete postproc_pipeline;
    delete flow_tta_avg_pipeline;
    delete flow_tta_temporal_avg_pipeline;
    delete out_tta_temporal_avg_pipeline;
    delete timestep_pipeline;
    preproc_pipeline = 0;
    postproc_pipeline = 0;
    flow_tta_avg_pipeline = 0;
    flow_tta_temporal_avg_pipeline = 0;
    out_tta_temporal_avg_pipeline = 0;
    timestep_pipeline = 0;

    destroy_helper_layer(downscale_layer, flownet.opt);
    destroy_helper_layer(flow_upscale_layer, flownet.opt);
    destroy_helper_layer(flow_double_layer, flownet.opt);
    destroy_helper_layer(flow_slice_layer, flownet.opt);
    downscale_layer = 0;
    flow_upscale_layer = 0;
    flow_double_layer = 0;
    flow_slice_layer = 0;

    fusionnet.clear();
    contextnet.clear();
    flownet.clear();
}

// Loads modeldir/name.param and modeldir/name.bin into net. Each path is cut
// to 255 characters, as the model paths of the program are. Both files are
// always tried, so that every one that is missing or does not parse is
// reported; the weights are not loaded into a network whose structure did
// not load. Returns 0, or -1 after the messages.
static int load_param_model(ncnn::Net& net, const std::wstring& modeldir, const wchar_t* name)
{
    std::wstring parampath = modeldir + L"/" + name + L".param";
    std::wstring modelpath = modeldir + L"/" + name + L".bin";
    if (parampath.size() > 255)
        parampath.resize(255);
    if (modelpath.size() > 255)
        modelpath.resize(255);

    bool param_loaded = false;
    FILE* fp = wfopen(parampath, "rb");
    if (!fp)
    {
        fwprintf_utf8(stderr, L"_wfopen %ls failed\n", parampath.c_str());
    }
    else
    {
        param_loaded = net.load_param(fp) == 0;
        fclose(fp);
        if (!param_loaded)
            fwprintf_utf8(stderr, L"load_param %ls failed\n", parampath.c_str());
    }

    fp = wfopen(modelpath, "rb");
    if (!fp)
    {
        fwprintf_utf8(stderr, L"_wfopen %ls failed\n", modelpath.c_str());
        return -1;
    }
    bool model_loaded = false;
    if (param_loaded)
    {
        model_loaded = net.load_model(fp) == 0;
        if (!model_loaded)
            fwprintf_utf8(stderr, L"load_model %ls failed\n", modelpath.c_str());
    }
    fclose(fp);
    return model_loaded ? 0 : -1;
}

int Lattix::load(const std::wstring& modeldir)
{
    return load_with_storage(modeldir, true, true);
}

int Lattix::load_with_storage(const std::wstring& modeldir, bool allow_fp16_storage, bool allow_int8_storage)
{
    // ncnn, its shader compiler and the driver throw std::bad_alloc when
    // memory runs out: the load then fails, having given back what it made
    try
    {
        if (!vkdev || build_shader_compiler_tables(vkdev) == 0)
            return load_networks(modeldir, allow_fp16_storage, allow_int8_storage);
    }
    catch (const std::bad_alloc&)
    {
    }
    fprintf(stderr, "lattix model does not fit in memory\n");
    unload();
    return -1;
}

int Lattix::load_networks(const std::wstring& modeldir, bool allow_fp16_storage, bool allow_int8_storage)
{
    ncnn::Option opt;
    opt.use_vulkan_compute = vkdev != 0;
    opt.use_fp16_packed = vkdev != 0;
    opt.use_fp16_storage = vkdev != 0;
    opt.use_fp16_arithmetic = false;
    opt.use_int8_storage = true;
    opt.num_threads = cpu_threads;

    if (vkdev)
    {
        // programs are compiled for this device (its feature macros) and
        // cached per device
        opt.vulkan_device_index = vkdev->info.device_index();

        // ncnn keeps fp16 packing (2-byte tensors) on a device without 16-bit
        // storage, while our programs and the call's working tensors would
        // then use 4-byte floats: clear both together.
        if (!allow_fp16_storage || !vkdev->info.support_fp16_storage())
            opt.use_fp16_storage = opt.use_fp16_packed = false;
        // The programs' storage form and the call's data path must agree:
        // bytes travel only with both 16-bit and 8-bit storage, so without
        // either the programs are compiled for floats.
        if (!opt.use_fp16_storage || !allow_int8_storage || !vkdev->info.support_int8_storage())
            opt.use_int8_storage = false;
    }

    // the CPU networks' own pool keeps every blob it ever handed out for the
    // life of the network, and reuses them by size as it finds them: a call
    // then holds several times its blobs, and keeps them between frames
    if (!vkdev)
        opt.use_local_pool_allocator = false;

    flownet.opt = opt;
    contextnet.opt = opt;
    fusionnet.opt = opt;

    // set_vulkan_device dereferences its argument: the CPU engine skips it
    if (vkdev)
    {
        flownet.set_vulkan_device(vkdev);
        contextnet.set_vulkan_device(vkdev);
        fusionnet.set_vulkan_device(vkdev);
    }

    flownet.register_custom_layer("lattix.Warp", Warp_layer_creator);
    contextnet.register_custom_layer("lattix.Warp", Warp_layer_creator);
    fusionnet.register_custom_layer("lattix.Warp", Warp_layer_creator);

    // every file is tried, so that each missing one is reported
    int ret = load_param_model(flownet, modeldir, L"flownet");
    if (!generation4)
    {
        ret |= load_param_model(contextnet, modeldir, L"contextnet");
        ret |= load_param_model(fusionnet, modeldir, L"fusionnet");
    }
    if (ret != 0)
    {
        // a network whose weights never loaded must never run
        fusionnet.clear();
        contextnet.clear();
        flownet.clear();
        return -1;
    }

    if (vkdev && create_pipelines() != 0)
        return -1;

    if (create_helper_layers() != 0)
        return -1;

    if (generation4 && vkdev)
    {
        timestep_pipeline = create_timestep_pipeline(vkdev, flownet.opt, spatial_tta);
        if (!timestep_pipeline)
            return -1;
    }

    if (!vkdev)
        measure_cpu_memory();

    return 0;
}

int Lattix::create_pipelines()
{
    // the flow network's options as load_param left them: the storage form
    // of the tensors the programs exchange with the networks
    const ncnn::Option& opt = flownet.opt;

    preproc_pipeline = create_preproc_pipeline(vkdev, opt, spatial_tta);
    postproc_pipeline = create_postproc_pipeline(vkdev, opt, spatial_tta);
    if (!preproc_pipeline || !postproc_pipeline)
        return -1;

    if (spatial_tta)
    {
        flow_tta_avg_pipeline = create_flow_tta_avg_pipeline(vkdev, opt, generation2, generation4);
        if (!flow_tta_avg_pipeline)
            return -1;
    }

    if (temporal_tta)
    {
        flow_tta_temporal_avg_pipeline = create_flow_tta_temporal_avg_pipeline(vkdev, opt, generation2, generation4);
        if (!flow_tta_temporal_avg_pipeline)
            return -1;
        out_tta_temporal_avg_pipeline = create_out_tta_temporal_avg_pipeline(vkdev, opt);
        if (!out_tta_temporal_avg_pipeline)
            return -1;
    }

    return 0;
}

namespace {

// Destroys the layer it holds when it goes, however the set-up ends
// (ncnn throws std::bad_alloc when memory runs out).
struct HelperLayerGuard
{
    const ncnn::Option& opt;
    ncnn::Layer* layer;
    ~HelperLayerGuard()
    {
        destroy_helper_layer(layer, opt);
    }
};

} // namespace

static ncnn::Layer* create_helper_layer(const char* type, const ncnn::VulkanDevice* vkdev, const ncnn::ParamDict& pd, const ncnn::Option& opt)
{
    HelperLayerGuard guard = {opt, ncnn::create_layer(type)};
    ncnn::Layer* layer = guard.layer;
    if (!layer)
    {
        fprintf(stderr, "lattix create_layer %s failed\n", type);
        return 0;
    }
    layer->vkdev = vkdev;
    if (layer->load_param(pd) != 0 || layer->create_pipeline(opt) != 0)
    {
        fprintf(stderr, "lattix %s layer set-up failed\n", type);
        return 0;
    }
    guard.layer = 0;
    return layer;
}

int Lattix::create_helper_layers()
{
    const ncnn::Option& opt = flownet.opt;

    if (half_res_flow)
    {
        ncnn::ParamDict down;
        down.set(0, 2);     // bilinear
        down.set(1, 0.5f);  // height scale
        down.set(2, 0.5f);  // width scale
        downscale_layer = create_helper_layer("Interp", vkdev, down, opt);

        ncnn::ParamDict up;
        up.set(0, 2);
        up.set(1, 2.f);
        up.set(2, 2.f);
        flow_upscale_layer = create_helper_layer("Interp", vkdev, up, opt);

        ncnn::ParamDict twice;
        twice.set(0, 2);    // multiply
        twice.set(1, 1);    // by a scalar
        twice.set(2, 2.f);
        flow_double_layer = create_helper_layer("BinaryOp", vkdev, twice, opt);

        if (!downscale_layer || !flow_upscale_layer || !flow_double_layer)
            return -1;
    }

    if (generation2)
    {
        ncnn::Mat slices(2);
        ((int*)slices)[0] = -233; // two equal halves
        ((int*)slices)[1] = -233;
        ncnn::ParamDict split;
        split.set(0, slices);
        split.set(1, 0); // along the channels
        flow_slice_layer = create_helper_layer("Slice", vkdev, split, opt);
        if (!flow_slice_layer)
            return -1;
    }

    return 0;
}

bool Lattix::loaded() const
{
    if (flownet.layers().empty())
        return false;
    if (!generation4 && (contextnet.layers().empty() || fusionnet.layers().empty()))
        return false;
    if (half_res_flow && (!downscale_layer || !flow_upscale_layer || !flow_double_layer))
        return false;
    if (generation2 && !flow_slice_layer)
        return false;
    if (!vkdev)
        return true;

    if (!preproc_pipeline || !postproc_pipeline)
        return false;
    if (spatial_tta && !flow_tta_avg_pipeline)
        return false;
    if (temporal_tta && (!flow_tta_temporal_avg_pipeline || !out_tta_temporal_avg_pipeline))
        return false;
    if (generation4 && !timestep_pipeline)
        return false;
    return true;
}
