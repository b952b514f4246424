// How much more memory this process may take: the Linux stand-in for the
// available-memory figures of GlobalMemoryStatusEx, narrowed by the limits a
// container or a shell puts on the process.
#pragma once

#include <stdint.h>

#include <string>

// Bytes this process can still allocate before the system refuses or kills
// it: the least of
//  - what the system reports as available (MemAvailable of /proc/meminfo);
//  - for each memory cgroup level from the process's own group up to the
//    hierarchy's root that has a limit (v2 memory.max, v1
//    memory.limit_in_bytes), that limit minus the level's usage, page cache
//    it can drop (inactive files) not counted as usage;
//  - the soft RLIMIT_AS minus the address space in use (VmSize);
//  - the soft RLIMIT_DATA minus the data in use (VmData).
// A figure that cannot be read is left out; UINT64_MAX when none can.
// Reads a few files under /proc and /sys on every call.
uint64_t available_memory_bytes();

// The cgroup part of the above alone, read through proc_self: a directory
// holding a process's "cgroup" and "mountinfo" files, as /proc/self does
// (the mount points they name are used as they are).
uint64_t cgroup_memory_headroom(const std::string& proc_self);
