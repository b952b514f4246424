#include "bicubic_layer.h"

#include <stdio.h>

namespace {

// Destroys the layer it holds when it goes, however the set-up ends
// (ncnn throws std::bad_alloc when memory runs out).
struct LayerGuard
{
    const ncnn::Net& net;
    ncnn::Layer* layer;
    ~LayerGuard()
    {
        destroy_bicubic_layer(net, layer);
    }
};

} // namespace

ncnn::Layer* create_bicubic_layer(const ncnn::Net& net, int factor)
{
    LayerGuard guard = {net, ncnn::create_layer("Interp")};
    ncnn::Layer* layer = guard.layer;
    layer->vkdev = net.vulkan_device(); // before load_param, or the Vulkan form is dropped

    ncnn::ParamDict pd;
    pd.set(0, 3);              // bicubic
    pd.set(1, (float)factor); // height scale
    pd.set(2, (float)factor); // width scale
    layer->load_param(pd);

    if (layer->create_pipeline(net.opt) != 0)
    {
        fprintf(stderr, "bicubic %dx create_pipeline failed\n", factor);
        return 0;
    }
    guard.layer = 0;
    return layer;
}

void destroy_bicubic_layer(const ncnn::Net& net, ncnn::Layer* layer)
{
    if (!layer)
        return;
    layer->destroy_pipeline(net.opt);
    delete layer;
}
