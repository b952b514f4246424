// Running a program as a user runs it, under a real address-space or data
// limit: none of the variables that hold back the threads of the Vulkan
// driver and of the OpenMP runtime or size their stacks, the stack limit of
// a shell's default (8 MB, which thread stacks follow), and one CPU. The
// driver's threads and the runtime's default team follow the CPUs a process
// may run on (its affinity, as taskset sets it), so one CPU starts the same
// threads on any machine; ncnn's thread counts follow the machine's cores
// whatever the affinity, and a test sizes its limit by them.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "address_space_limit.h"
#include "run_process.h"

// what a thread started with the default attributes maps under that stack
// limit: its stack and a guard page
const unsigned long long USER_STACK_BYTES = 8ull << 20;
const unsigned long long USER_THREAD_BYTES = USER_STACK_BYTES + 4096;

// util-linux taskset; empty when it is not installed.
inline std::string taskset_path()
{
    for (const char* path : {"/usr/bin/taskset", "/bin/taskset"})
    {
        if (access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// The first CPU this process may run on.
inline int first_allowed_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return 0;
}

// argv run on one CPU under limit, a prlimit option ("--as=N", "--data=N").
inline std::vector<std::string> as_a_user_under(const std::string& limit, const std::vector<std::string>& argv)
{
    std::vector<std::string> command = {taskset_path(), "-c", std::to_string(first_allowed_cpu()), prlimit_path(),
                                        "--stack=" + std::to_string(USER_STACK_BYTES), limit, "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// The variables a user's run does not have.
inline std::vector<std::string> thread_variables()
{
    return {"LP_NUM_THREADS", "OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "OMP_DYNAMIC", "OMP_STACKSIZE",
            "GOMP_STACKSIZE"};
}
