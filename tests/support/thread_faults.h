// A program's own threads failing to start, for the end-to-end tests: by
// the fault injector (thread_limit_preload.c), or for real, as the user
// nobody under a limit of its processes and threads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"

// The message of a thread that could not start under a process limit, as
// strerror words EAGAIN in the C locale.
inline std::string thread_start_failure(const std::string& thread)
{
    return "start " + thread + " failed: Resource temporarily unavailable";
}

// A run as nobody whose processing threads outnumber its limit: status 255,
// one message for some processing thread of GPU entry 0, nothing on
// standard output, and no hang.
inline void expect_process_limit_refusal(const RunResult& r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255) << r.err;
    const std::vector<std::string> lines = messages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string head = "start processing thread ";
    const std::string tail = thread_start_failure(" of gpu entry 0").substr(6);
    EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    ASSERT_GT(lines[0].size(), head.size() + tail.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    EXPECT_EQ(r.out, "");
}

// The environment in which the program's own threads (those whose start
// routine lies in its executable) fail with EAGAIN once limit of them have
// started. The injector at injector_path goes ahead of what LD_PRELOAD
// holds already (a sanitizer run's runtime and Vulkan driver): behind the
// sanitizer runtime it would only see the runtime's wrapper of each start
// routine, so the runtime is told not to insist on coming first.
// With worker_limit >= 0, the threads that other threads of the program
// start fail once worker_limit of them have started.
std::vector<std::string> thread_start_limit_env(const std::string& injector_path, int limit, int worker_limit = -1);

// The command that runs program as the user nobody (group nogroup) under a
// limit of nobody's processes and threads that leaves room for room more
// than nobody runs now, and the environment that keeps what the program's
// set-up starts the same on any machine: one rasterizer thread in the
// Vulkan driver, OpenMP teams of one, no shader cache to write. Empty, with
// the reason in *why, when that cannot be run here (not root, setpriv or
// prlimit missing, no such user, the program not executable by nobody).
struct NobodyRun
{
    std::vector<std::string> argv_prefix;
    std::vector<std::string> env;
};
NobodyRun as_nobody_with_room(const std::string& program, int room, std::string* why);

// Makes path and everything in it readable and writable by everyone
// (directories searchable too), for a run as nobody.
void open_to_everyone(const std::string& path);
