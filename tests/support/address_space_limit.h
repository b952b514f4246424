// Running a program under an address-space limit that a test sets, so that
// running out of memory does not depend on the machine's memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_process.h"

// Sanitizer runtimes reserve terabytes of address space when they start,
// so a sanitized program cannot start under an address-space limit at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif
#ifndef SANITIZED_BUILD
#define SANITIZED_BUILD 0
#endif

// util-linux prlimit, which runs a program under the limits it is given;
// empty when it is not installed.
inline std::string prlimit_path()
{
    for (const char* path : {"/usr/bin/prlimit", "/bin/prlimit"})
    {
        if (access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// What a run refused for memory shows: status 255 with the one message,
// nothing on standard output, and neither killed nor stopped.
inline void expect_memory_refusal(const RunResult& r, const std::string& message)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>({message}));
    EXPECT_TRUE(r.out.empty());
}
