// Placeholder until the Warp layer lands.
#pragma once

#include "layer.h"

ncnn::Layer* Warp_layer_creator(void* userdata);
