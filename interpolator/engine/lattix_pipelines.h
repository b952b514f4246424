// The engine's compute pipelines, built from the embedded GLSL texts.
//
// Each pipeline kind compiles its text at most once per process and storage
// form: the words are kept in a process-wide cache of its own, guarded by its
// own mutex, and every later engine builds its Pipeline from them. The cache
// is keyed by source variant, storage form (fp16 storage, fp16 packing, 8-bit
// storage) and device, so an engine whose device lacks a storage feature
// never gets words compiled for another form.
//
// opt must be the option record of the network whose tensors the program
// reads and writes, as load_param left it. Each returns a new Pipeline, or
// null after a message on standard error; memory that runs out throws
// std::bad_alloc, with nothing left behind.
#pragma once

#include "gpu.h"
#include "option.h"
#include "pipeline.h"

ncnn::Pipeline* create_preproc_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool spatial_tta);
ncnn::Pipeline* create_postproc_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool spatial_tta);
ncnn::Pipeline* create_flow_tta_avg_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool generation2, bool generation4);
ncnn::Pipeline* create_flow_tta_temporal_avg_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool generation2, bool generation4);
ncnn::Pipeline* create_out_tta_temporal_avg_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt);
ncnn::Pipeline* create_timestep_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool spatial_tta);

// How many times this process has compiled one of these programs; lets
// tests check that engines share the compiled words.
int lattix_compile_count();
