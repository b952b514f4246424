// What both engines do around ncnn's GPU set-up and calls where memory may
// run out: ncnn and the driver then throw std::bad_alloc, which the engines
// catch at their calls into the library.
#pragma once

#include "gpu.h"

// The shader compiler builds its tables of built-in functions at the
// process's first compile, holding a lock of its own that it never releases
// if memory runs out meanwhile (it is built without exceptions): every later
// compile and the GPU instance's teardown would then wait for ever. So an
// engine builds them before its load, by a compile of nothing, once their
// room is checked, rather than at whatever compile of the load comes first,
// after the load has taken more. Returns 0, or -1 when there is no room for
// them or the compile fails.
int build_shader_compiler_tables(const ncnn::VulkanDevice* vkdev);

// Gives a call's allocators (each may be null) back to the device. After a
// throw inside them (emptied) their books may be half written, a block
// without its free list: they go back emptied.
void give_back_call_allocators(const ncnn::VulkanDevice* vkdev, ncnn::VkAllocator* blob_vkallocator,
                               ncnn::VkAllocator* staging_vkallocator, bool emptied);
