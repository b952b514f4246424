// An address-space limit under which a program's Vulkan device comes up but
// leaves no room to load a model (the shader compiler's tables at its first
// compile), and the environment that keeps the set-up's address space the
// same from run to run: one rasterizer thread in the Vulkan driver, OpenMP
// teams of one, no shader cache to write. Without it the driver's threads
// follow the CPUs, and under a limit their stacks and heaps move the point
// where the driver itself fails, which it does by a crash of its own.
//
// Where that band lies depends on the machine's libraries: seen from some
// 216 to 284 MB on one machine and from some 250 to 320 MB on another, and
// the driver also crashes in its device set-up now and then near its lower
// end on a busy machine. So the band is found on the machine itself, by
// running the command under limits 16 MB apart, and the test's run goes in
// its middle.

#pragma once

#include <string>
#include <vector>

#include "run_process.h"

inline std::vector<std::string> fixed_set_up_env()
{
    return {"LP_NUM_THREADS=1", "OMP_THREAD_LIMIT=1", "MESA_SHADER_CACHE_DISABLE=true", "LC_ALL=C"};
}

// The middle of the widest run of limits, 16 MB apart from 128 MB up to the
// first under which the run is whole (640 MB at most), under which command
// (a program and its arguments, run by prlimit with options) is refused with
// status 255 and message alone; 0 when none is. The runs may write what the
// command writes.
inline unsigned long long model_load_limit_bytes(const std::string& prlimit, const std::vector<std::string>& command,
                                                 const RunOptions& options, const std::string& message)
{
    const unsigned long long step = 16ull << 20;
    unsigned long long best_first = 0, best_count = 0, first = 0, count = 0;
    for (unsigned long long limit = 128ull << 20; limit <= 640ull << 20; limit += step)
    {
        std::vector<std::string> argv = {prlimit, "--as=" + std::to_string(limit), "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        const RunResult r = run_process(argv, options);
        if (r.signal == 0 && r.status == 0)
            break;
        const bool refused = r.signal == 0 && r.status == 255 && messages(r.err) == std::vector<std::string>({message});
        if (!refused)
        {
            count = 0;
            continue;
        }
        if (count++ == 0)
            first = limit;
        if (count > best_count)
        {
            best_first = first;
            best_count = count;
        }
    }
    return best_count == 0 ? 0 : best_first + (best_count - 1) * step / 2;
}
