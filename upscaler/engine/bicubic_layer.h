// ncnn's "Interp" layer set up to resize a one-channel plane bicubically by
// an integer factor on a network's device, with the network's options.
#pragma once

#include "layer.h"
#include "net.h"

// Returns the layer with its pipelines, or null (reported on standard error).
// Memory that runs out throws std::bad_alloc, with nothing left behind.
ncnn::Layer* create_bicubic_layer(const ncnn::Net& net, int factor);

// Destroys the pipelines and the layer; null is allowed.
void destroy_bicubic_layer(const ncnn::Net& net, ncnn::Layer* layer);
