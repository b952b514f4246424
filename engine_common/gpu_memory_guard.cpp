/*
 * Compiles an empty shader up front, if the address space allows, so that the compiler's tables
 * get built, and returns a call's allocators to the device.
 */
#include "gpu_memory_guard.h"

#include <stdint.h>

#include <vector>

#include "available_memory.h"

// The address space the shader compiler takes while it builds its tables
// (some 43 MB measured), with room to spare.
static const uint64_t SHADER_COMPILER_TABLES_BYTES = 64ull << 20;

int build_shader_compiler_tables(const ncnn::VulkanDevice* vkdev)
{
    // Too little headroom returns -1 before the compiler is touched.
    if (memory_headroom("/proc").address_space < SHADER_COMPILER_TABLES_BYTES)
        return -1;

    static const char text[] = "#version 450\nvoid main()\n{\n}\n";
    ncnn::Option opt;
    opt.vulkan_device_index = vkdev->info.device_index();
    std::vector<uint32_t> words;
    // The length leaves out the terminating zero; the compiled words are discarded.
    return ncnn::compile_spirv_module(text, (int)sizeof(text) - 1, opt, words);
}

void give_back_call_allocators(const ncnn::VulkanDevice* vkdev, ncnn::VkAllocator* blob_vkallocator,
                               ncnn::VkAllocator* staging_vkallocator, bool emptied)
{
    if (blob_vkallocator)
    {
        // Clearing must precede the reclaim, after which another caller may acquire the allocator.
        if (emptied)
            blob_vkallocator->clear();
        vkdev->reclaim_blob_allocator(blob_vkallocator);
    }
    if (staging_vkallocator)
    {
        if (emptied)
            staging_vkallocator->clear();
        vkdev->reclaim_staging_allocator(staging_vkallocator);
    }
}
