// The upscaler's embedded SPIR-V modules: pre- and post-processing, plain and
// TTA, each in three storage variants (plain floats, fp16s, int8s).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SpirvModule
{
    const uint32_t* words;
    size_t size; // in bytes
};

// The pre- and post-processing pair for a network's storage options.
// int8s needs fp16 storage too (its network side is 16-bit); without fp16
// storage the plain modules are used whatever int8 storage says.
void select_orvex_modules(bool spatial_tta, bool fp16_storage, bool int8_storage,
                          SpirvModule& preproc, SpirvModule& postproc);
