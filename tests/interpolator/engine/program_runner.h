// Runs one compute program on the GPU for tests: the GLSL text compiled by
// ncnn for a chosen storage form, one dispatch over host tensors that go up
// and come back byte for byte.
#pragma once

#include <stddef.h>

#include <vector>

#include "gpu.h"
#include "mat.h"
#include "option.h"
#include "pipeline.h"

// What a GPU offers the programs: 16-bit storage (sfp is a half), 16-bit
// packing without it (sfp holds two halves per 32-bit word), neither (sfp is
// a float); and 8-bit storage, which switches the pre- and post-processing
// programs to bytes.
struct StorageForm
{
    const char* name;
    bool fp16_storage;
    bool fp16_packed;
    bool int8_storage;
};

// The option record a program of that form is compiled with, on the default
// GPU (half-precision arithmetic off, as the engine compiles).
ncnn::Option storage_option(const StorageForm& form);

// Bytes of one sfp value: 2 with 16-bit storage or packing, else 4.
size_t sfp_size(const ncnn::Option& opt);

// w x h x c planes of sfp values (elempack 1), or w x h x 1 four-vectors
// (elempack 4), filled with fill.
ncnn::Mat sfp_planes(int w, int h, int c, float fill, const ncnn::Option& opt);
ncnn::Mat sfp_vec4s(int w, int h, float fill, const ncnn::Option& opt);

// Values of an sfp tensor, and back, element by element over all of cstep x c
// (the padding between planes included).
float sfp_get(const ncnn::Mat& m, size_t i);
void sfp_set(ncnn::Mat& m, size_t i, float v);

// What a value becomes when stored as sfp (rounded to half precision or not).
float sfp_round(float v, const ncnn::Option& opt);

class ProgramRunner
{
public:
    // Compiles text (size bytes, no terminator needed) with opt and creates
    // the pipeline with local size (8, 8, local_z), adjusted by ncnn to the
    // device, and the given specialisation constants. ok() tells whether
    // both worked; failures are also reported by ncnn on stderr.
    ProgramRunner(const char* text, size_t size, const ncnn::Option& opt, int local_z,
                  const std::vector<ncnn::vk_specialization_type>& specializations);
    ~ProgramRunner();

    bool ok() const;

    // Uploads every tensor (binding i = tensors[i]) as it is, records one
    // dispatch over dispatch_w x dispatch_h x dispatch_c invocations with the
    // push constants, and downloads every tensor back into its host Mat.
    // Returns 0, or -1 when the device run failed.
    int run(std::vector<ncnn::Mat>& tensors, const std::vector<ncnn::vk_constant_type>& constants,
            int dispatch_w, int dispatch_h, int dispatch_c) const;

private:
    ProgramRunner(const ProgramRunner&);
    ProgramRunner& operator=(const ProgramRunner&);

    const ncnn::VulkanDevice* vkdev;
    ncnn::Option opt;
    ncnn::Pipeline* pipeline;
    bool created;
};

// Push constants from ints and floats, in order.
ncnn::vk_constant_type int_constant(int i);
ncnn::vk_constant_type float_constant(float f);
