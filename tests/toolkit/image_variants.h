// One file of each kind that the decoders treat differently, and one
// picture for each encoder, at any size: the cases over which what decoding
// and encoding take is measured (bench_codec_memory) and checked.
#pragma once

#include <vector>

#include "image_fixtures.h"

struct ImageVariant
{
    const char* name;
    Bytes (*make)(int width, int height);
};

const std::vector<ImageVariant>& image_variants();

struct EncodeVariant
{
    const char* name;
    const char* ext;
    float quality;
    Bytes (*pixels)(int width, int height); // BGR
};

const std::vector<EncodeVariant>& encode_variants();
