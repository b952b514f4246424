// An address-space limit under which a program's Vulkan device comes up but
// leaves no room to load a model (the shader compiler's tables at its first
// compile), and the environment that keeps the set-up's address space the
// same on any machine: one rasterizer thread in the Vulkan driver, OpenMP
// teams of one, no shader cache to write. Without it the driver's threads
// follow the CPUs, and under a limit their stacks and heaps move the point
// where the driver itself fails, which it does by a crash of its own.
//
// Measured with that environment, on 1 to 8 CPUs, as root and as another
// user, with the heap held to two arenas as the programs hold it under such
// a limit: the set-up reaches the load from some 250 MB; up to some 320 MB
// the load does not fit (before, the compiler's std::bad_alloc ended the
// run with status 134); from some 330 MB the threads' turn comes. The limit
// is the middle of that band.

#pragma once

#include <string>
#include <vector>

inline unsigned long long model_load_limit_bytes()
{
    return 285ull << 20;
}

inline std::vector<std::string> fixed_set_up_env()
{
    return {"LP_NUM_THREADS=1", "OMP_THREAD_LIMIT=1", "MESA_SHADER_CACHE_DISABLE=true", "LC_ALL=C"};
}
