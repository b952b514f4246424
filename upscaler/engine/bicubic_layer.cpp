#include "bicubic_layer.h"

#include <stdio.h>

ncnn::Layer* create_bicubic_layer(const ncnn::Net& net, int factor)
{
    ncnn::Layer* layer = ncnn::create_layer("Interp");
    layer->vkdev = net.vulkan_device(); // before load_param, or the Vulkan form is dropped

    ncnn::ParamDict pd;
    pd.set(0, 3);              // bicubic
    pd.set(1, (float)factor); // height scale
    pd.set(2, (float)factor); // width scale
    layer->load_param(pd);

    if (layer->create_pipeline(net.opt) != 0)
    {
        fprintf(stderr, "bicubic %dx create_pipeline failed\n", factor);
        destroy_bicubic_layer(net, layer);
        return 0;
    }
    return layer;
}

void destroy_bicubic_layer(const ncnn::Net& net, ncnn::Layer* layer)
{
    if (!layer)
        return;
    layer->destroy_pipeline(net.opt);
    delete layer;
}
