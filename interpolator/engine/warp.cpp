// Placeholder until the Warp layer lands.
#include "warp.h"

ncnn::Layer* Warp_layer_creator(void*)
{
    return 0;
}
