/*
 * Turns embedded shader texts into ncnn compute pipelines in two steps: text to SPIR-V words, kept
 * for the life of the process, then words to a Pipeline, built anew on each call. Each create
 * function picks a Program from its flags and hands it to build_pipeline with its own static mutex
 * and cache. Because the caches are separate, different kinds can compile at the same time, and a
 * variant number has to be unique only within its function.
 */
#include "lattix_pipelines.h"

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "lattix_programs.h"
#include "platform.h"

// Atomic because each kind compiles under its own lock, so two threads can raise it at once.
static std::atomic<int> compile_count(0);

// Counts attempts: a failed compile is included, and so is its retry on a later call.
int lattix_compile_count()
{
    return compile_count.load();
}

namespace {

// One embedded text and how its pipeline is set up.
struct Program
{
    const char* name;
    const char* text;
    size_t size;
    // Must stay within 0 to 7, the room cache_key leaves for it.
    int variant; // which of the kind's texts, part of the cache key
    // Third workgroup dimension, beside 8 x 8.
    int local_z;
    bool bgr; // specialisation constant 0 = 1: pixel bytes are B, G, R
};

// Words by cache_key; an empty entry means not compiled yet.
typedef std::map<long long, std::vector<uint32_t> > SpirvCache;

// Packs the parts as digits of one number, so keys differ when any part does. Device 1, variant 2,
// both fp16 options on and int8 storage off: 1, 10, 21, 43, 86.
long long cache_key(const Program& program, const ncnn::Option& opt)
{
    long long key = opt.vulkan_device_index;
    key = key * 8 + program.variant;
    key = key * 2 + (opt.use_fp16_storage ? 1 : 0);
    key = key * 2 + (opt.use_fp16_packed ? 1 : 0);
    key = key * 2 + (opt.use_int8_storage ? 1 : 0);
    return key;
}

// Compiles under the kind's lock unless the words are cached, then builds
// the Pipeline outside it.
ncnn::Pipeline* build_pipeline(ncnn::Mutex& lock, SpirvCache& spirv, const ncnn::VulkanDevice* vkdev,
                               const ncnn::Option& opt, const Program& program)
{
    std::vector<uint32_t> words;
    {
        // Held through the compile, so a second thread wanting the same text waits and then finds
        // the words.
        ncnn::MutexLockGuard guard(lock);
        // Indexing inserts an empty entry, which a failure below leaves empty, so the next call
        // tries again.
        std::vector<uint32_t>& cached = spirv[cache_key(program, opt)];
        if (cached.empty())
        {
            // compiled aside: memory that runs out (std::bad_alloc) must
            // not leave part of a program in the cache
            compile_count++;
            std::vector<uint32_t> compiled;
            if (ncnn::compile_spirv_module(program.text, (int)program.size, opt, compiled) != 0 || compiled.empty())
            {
                fprintf(stderr, "lattix %s program compile failed\n", program.name);
                return 0;
            }
            cached.swap(compiled);
        }
        // Copied so that the words can be read after the lock is released.
        words = cached;
    }

    std::vector<ncnn::vk_specialization_type> specializations;
    if (program.bgr)
    {
        // The place in the list is the constant's id, so element 0 sets constant 0.
        specializations.resize(1);
        specializations[0].i = 1;
    }

    // Owned here until release(), so a failed create or an exception frees it; afterwards the
    // caller must delete it.
    std::unique_ptr<ncnn::Pipeline> pipeline(new ncnn::Pipeline(vkdev));
    // Has to come before create, which builds the workgroup size into the shader.
    pipeline->set_optimal_local_size_xyz(8, 8, program.local_z);
    if (pipeline->create(words.data(), words.size() * sizeof(uint32_t), specializations) != 0)
    {
        fprintf(stderr, "lattix %s pipeline create failed\n", program.name);
        return 0;
    }
    return pipeline.release();
}

} // namespace

ncnn::Pipeline* create_preproc_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool spatial_tta)
{
    // Function statics outlive the engine that first filled them, so later engines find the words.
    static ncnn::Mutex lock;
    static SpirvCache spirv;
    const Program program = spatial_tta
        ? Program{"preproc_tta", lattix_preproc_tta_comp_data, lattix_preproc_tta_comp_data_size, 1, 3, true}
        : Program{"preproc", lattix_preproc_comp_data, lattix_preproc_comp_data_size, 0, 3, true};
    return build_pipeline(lock, spirv, vkdev, opt, program);
}

// Sets the same byte order constant as the preprocessing programs, so pixels leave in the order
// they came in.
ncnn::Pipeline* create_postproc_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool spatial_tta)
{
    static ncnn::Mutex lock;
    static SpirvCache spirv;
    const Program program = spatial_tta
        ? Program{"postproc_tta", lattix_postproc_tta_comp_data, lattix_postproc_tta_comp_data_size, 1, 3, true}
        : Program{"postproc", lattix_postproc_comp_data, lattix_postproc_comp_data_size, 0, 3, true};
    return build_pipeline(lock, spirv, vkdev, opt, program);
}

// generation4 is tested first and wins if both flags are set; with neither, the text for the
// earlier generations is used.
ncnn::Pipeline* create_flow_tta_avg_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool generation2, bool generation4)
{
    static ncnn::Mutex lock;
    static SpirvCache spirv;
    const Program program = generation4
        ? Program{"v4_flow_tta_avg", lattix_v4_flow_tta_avg_comp_data, lattix_v4_flow_tta_avg_comp_data_size, 2, 1, false}
        : generation2
        ? Program{"v2_flow_tta_avg", lattix_v2_flow_tta_avg_comp_data, lattix_v2_flow_tta_avg_comp_data_size, 1, 1, false}
        : Program{"flow_tta_avg", lattix_flow_tta_avg_comp_data, lattix_flow_tta_avg_comp_data_size, 0, 1, false};
    return build_pipeline(lock, spirv, vkdev, opt, program);
}

// The choice must match the flow's layout: run_flow delivers packing 4 for generation 2 and
// packing 1 before it.
ncnn::Pipeline* create_flow_tta_temporal_avg_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool generation2, bool generation4)
{
    static ncnn::Mutex lock;
    static SpirvCache spirv;
    const Program program = generation4
        ? Program{"v4_flow_tta_temporal_avg", lattix_v4_flow_tta_temporal_avg_comp_data, lattix_v4_flow_tta_temporal_avg_comp_data_size, 2, 1, false}
        : generation2
        ? Program{"v2_flow_tta_temporal_avg", lattix_v2_flow_tta_temporal_avg_comp_data, lattix_v2_flow_tta_temporal_avg_comp_data_size, 1, 1, false}
        : Program{"flow_tta_temporal_avg", lattix_flow_tta_temporal_avg_comp_data, lattix_flow_tta_temporal_avg_comp_data_size, 0, 1, false};
    return build_pipeline(lock, spirv, vkdev, opt, program);
}

// Takes no generation flag, having a single text; record_plain runs it over the three planes of
// the two padded outputs.
ncnn::Pipeline* create_out_tta_temporal_avg_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt)
{
    static ncnn::Mutex lock;
    static SpirvCache spirv;
    const Program program = {"out_tta_temporal_avg", lattix_out_tta_temporal_avg_comp_data, lattix_out_tta_temporal_avg_comp_data_size, 0, 1, false};
    return build_pipeline(lock, spirv, vkdev, opt, program);
}

// Spatial TTA selects a text of its own, cached beside the plain one as variant 1.
ncnn::Pipeline* create_timestep_pipeline(const ncnn::VulkanDevice* vkdev, const ncnn::Option& opt, bool spatial_tta)
{
    static ncnn::Mutex lock;
    static SpirvCache spirv;
    const Program program = spatial_tta
        ? Program{"v4_timestep_tta", lattix_v4_timestep_tta_comp_data, lattix_v4_timestep_tta_comp_data_size, 1, 1, false}
        : Program{"v4_timestep", lattix_v4_timestep_comp_data, lattix_v4_timestep_comp_data_size, 0, 1, false};
    return build_pipeline(lock, spirv, vkdev, opt, program);
}
