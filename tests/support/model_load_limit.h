// An address-space limit under which a program's Vulkan device comes up but
// leaves no room to load a model (the shader compiler's tables at its first
// compile), and the environment that keeps the set-up's address space the
// same on any machine: one rasterizer thread in the Vulkan driver, OpenMP
// teams of one, no shader cache to write. Without it the driver's threads
// follow the CPUs, and under a limit their stacks and heaps move the point
// where the driver itself fails, which it does by a crash of its own.
//
// Measured with that environment, on 1 to 8 CPUs, as root and as another
// user: the set-up reaches the load from some 235 MB; up to 270 MB the
// load does not fit (before, the compiler's std::bad_alloc ended the run
// with status 134); from some 275 MB the threads' turn comes.
#pragma once

#include <string>
#include <vector>

inline unsigned long long model_load_limit_bytes()
{
    return 250ull << 20;
}

inline std::vector<std::string> fixed_set_up_env()
{
    return {"LP_NUM_THREADS=1", "OMP_THREAD_LIMIT=1", "MESA_SHADER_CACHE_DISABLE=true", "LC_ALL=C"};
}
