/*
 * Sets up and tears down the engine that process() later shares between threads. The constructor
 * picks the options and the device, and load then settles the storage options, reads the network
 * and builds two pipelines and three resize layers to match. That order matters, because
 * everything built depends on the final options and the device. Null members mark what is not
 * built, which lets unload run at any stage and more than once.
 */
#include "orvex.h"

#include <stdio.h>

#include <memory>
#include <new>
#include <vector>

#include "bicubic_layer.h"
#include "console.h"
#include "files.h"
#include "gpu.h"
#include "gpu_memory_guard.h"
#include "orvex_modules.h"

Orvex::Orvex(int gpu_index, bool _spatial_tta)
{
    net.opt.use_vulkan_compute = true;
    net.opt.use_fp16_packed = true;
    net.opt.use_fp16_storage = true;
    net.opt.use_fp16_arithmetic = false;
    net.opt.use_int8_storage = true;
    net.opt.use_int8_arithmetic = false;

    // The device is set before any load, since load and the bicubic layers ask the net for it.
    net.set_vulkan_device(gpu_index);

    quiet = false;
    preproc_pipeline = 0;
    postproc_pipeline = 0;
    bicubic_2x = 0;
    bicubic_3x = 0;
    bicubic_4x = 0;
    spatial_tta = _spatial_tta;
}

Orvex::~Orvex()
{
    unload();
}

void Orvex::unload()
{
    // Pipelines and layers go before net.clear(), as the layers are destroyed with the net's
    // options. The pointers are nulled because the destructor calls this again after a failed
    // load.
    delete preproc_pipeline;
    delete postproc_pipeline;
    preproc_pipeline = 0;
    postproc_pipeline = 0;

    destroy_bicubic_layer(net, bicubic_2x);
    destroy_bicubic_layer(net, bicubic_3x);
    destroy_bicubic_layer(net, bicubic_4x);
    bicubic_2x = 0;
    bicubic_3x = 0;
    bicubic_4x = 0;

    net.clear();
}

// Reads one model file through the wide-character open. Returns 0 or -1.
static int load_model_file(ncnn::Net& net, const std::wstring& path, bool param)
{
    FILE* fp = wfopen(path, "rb");
    if (!fp)
    {
        fwprintf_utf8(stderr, L"_wfopen %ls failed\n", path.c_str());
        return -1;
    }

    int ret = param ? net.load_param(fp) : net.load_model(fp);
    fclose(fp);
    if (ret != 0)
    {
        fwprintf_utf8(stderr, param ? L"load_param %ls failed\n" : L"load_model %ls failed\n", path.c_str());
        return -1;
    }
    return 0;
}

static ncnn::Pipeline* create_pipeline(const ncnn::VulkanDevice* vkdev, const SpirvModule& module)
{
    std::vector<ncnn::vk_specialization_type> specializations(1);
    specializations[0].i = 1; // bgr: pixel bytes are B, G, R

    // The unique_ptr frees the pipeline both when create fails and when it throws.
    std::unique_ptr<ncnn::Pipeline> pipeline(new ncnn::Pipeline(vkdev));
    pipeline->set_optimal_local_size_xyz(32, 32, 3);
    if (pipeline->create(module.words, module.size, specializations) != 0)
    {
        fprintf(stderr, "orvex pipeline create failed\n");
        return 0;
    }
    return pipeline.release();
}

int Orvex::load(const std::wstring& param_path, const std::wstring& model_path)
{
    const ncnn::VulkanDevice* vkdev = net.vulkan_device();
    if (!vkdev)
    {
        fprintf(stderr, "orvex has no vulkan device\n");
        return -1;
    }

    // The plain modules exchange 4-byte floats with the network, but a net
    // with fp16 packing uses 2-byte tensors even without fp16 storage.
    if (!net.opt.use_fp16_storage || !vkdev->info.support_fp16_storage())
        net.opt.use_fp16_storage = net.opt.use_fp16_packed = false;

    // ncnn, its shader compiler and the driver throw std::bad_alloc when
    // memory runs out: the load then fails, having given back what it made
    try
    {
        // A failure to build the tables ends in the same report and unload as a caught exception.
        // A -1 from load_on_device returns directly, and what it had built stays in the members
        // until the destructor.
        if (build_shader_compiler_tables(vkdev) == 0)
            return load_on_device(vkdev, param_path, model_path);
    }
    catch (const std::bad_alloc&)
    {
    }
    fprintf(stderr, "orvex model does not fit in memory\n");
    unload();
    return -1;
}

int Orvex::load_on_device(const ncnn::VulkanDevice* vkdev, const std::wstring& param_path,
                          const std::wstring& model_path)
{
    // The graph must be read first: the weight file is interpreted layer by layer from it.
    if (load_model_file(net, param_path, true) != 0 || load_model_file(net, model_path, false) != 0)
        return -1;

    SpirvModule preproc;
    SpirvModule postproc;
    // Chosen only after load_param, which may clear options the device lacks. process() reads the
    // same options to lay out its buffers, so they must not change after this.
    select_orvex_modules(spatial_tta, net.opt.use_fp16_storage, net.opt.use_int8_storage, preproc, postproc);

    preproc_pipeline = create_pipeline(vkdev, preproc);
    postproc_pipeline = create_pipeline(vkdev, postproc);
    bicubic_2x = create_bicubic_layer(net, 2);
    bicubic_3x = create_bicubic_layer(net, 3);
    bicubic_4x = create_bicubic_layer(net, 4);

    // A partial set counts as a failure; process() tests the same five pointers before it starts.
    if (!preproc_pipeline || !postproc_pipeline || !bicubic_2x || !bicubic_3x || !bicubic_4x)
        return -1;

    return 0;
}
