// Running a program under an address-space limit that a test sets, so that
// running out of memory does not depend on the machine's memory.
#pragma once

#include <unistd.h>

#include <string>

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
