// A program's threads failing to start, for the end-to-end tests: by the
// fault injector (thread_limit_preload.c), or for real, as a user of its own
// under a limit of its processes and threads.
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

// A run as a limited user whose processing threads outnumber its limit:
// status 255, one message for some processing thread of GPU entry 0,
// nothing on standard output, and no hang.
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

// A run whose GPU device the Vulkan driver could not make, under a process
// limit that leaves it no thread of its own: status 255, nothing on
// standard output, no hang or signal, and ncnn's own line followed by
// "invalid gpu device". False when the driver made its device all the same
// (then the caller skips).
inline bool expect_device_refused(const RunResult& r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = messages(r.err);
    if (lines.empty() || lines[0].compare(0, 22, "vkCreateDevice failed ") != 0)
        return false;
    EXPECT_EQ(lines, std::vector<std::string>({lines[0], "invalid gpu device"}));
    return true;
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

// The environment in which any thread of the program, whoever starts it
// (the program, the OpenMP runtime, the Vulkan driver), fails with EAGAIN
// once the process has limit threads, as under a process limit.
std::vector<std::string> live_thread_limit_env(const std::string& injector_path, int limit);

// A uid that no process runs as and no user has, and that no other test
// process running at once picks; 0 when there is none.
unsigned free_uid();

// A user of its own, for runs under a real limit of its processes and
// threads: a uid that no process runs as, picked at run time, so that the
// limit counts the program's threads alone, whatever else runs on the
// machine (the shared user nobody also counts other containers' threads).
struct LimitedUser
{
    unsigned uid = 0;
    std::string setpriv;
    std::string prlimit;
    std::string env; // env(1), which runs the program without the variables that narrow its threads
};

// Picks the user. False, with the reason in *why, when that cannot be done
// here (not root, setpriv or prlimit missing, no free uid, program not
// executable by another user where it lies).
bool find_limited_user(const std::string& program, LimitedUser* user, std::string* why);

// The command that runs argv as the user, with the defaults a user has (no
// OMP_THREAD_LIMIT, no LP_NUM_THREADS), under a limit of its processes and
// threads that leaves room for room more than the user runs now (the
// program's main thread is one of them; 0: no limit).
std::vector<std::string> as_limited_user(const LimitedUser& user, int room, const std::vector<std::string>& argv);

// The environment of such a run: the C locale, and a Mesa shader cache in
// cache_dir, which the user can write (the caller's is root's).
std::vector<std::string> limited_user_env(const std::string& cache_dir);

// Makes path and everything in it readable and writable by everyone
// (directories searchable too), for a run as another user.
void open_to_everyone(const std::string& path);
