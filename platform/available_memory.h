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

// The same figures apart: memory the process may still fill
// (MemAvailable and the cgroup levels), and address space it may still map
// (the two limits), which a thread's stack and the C library's arenas take
// whole even where they fill little. The two limits count different
// mappings: RLIMIT_AS every one, RLIMIT_DATA only the private writable ones
// (not a stack's guard page, nor what of a heap arena is not yet made
// writable). Read through proc, a directory laid out as /proc ("meminfo",
// and "self" with "cgroup", "mountinfo" and "status"); the limits are the
// process's own.
struct MemoryHeadroom
{
    uint64_t resident;
    uint64_t address_space;       // the least of the two below
    uint64_t below_address_limit; // RLIMIT_AS less VmSize
    uint64_t below_data_limit;    // RLIMIT_DATA less VmData
};
MemoryHeadroom memory_headroom(const std::string& proc);

// The cgroup part of the above alone, read through proc_self: a directory
// holding a process's "cgroup" and "mountinfo" files, as /proc/self does
// (the mount points they name are used as they are).
uint64_t cgroup_memory_headroom(const std::string& proc_self);

// Gives the C library's free heap memory back to the system (memory freed by
// the process but kept for its next allocations), so that what the figures
// above count as used is what the process really holds.
void return_free_heap_memory();

// Makes the C library give every block of 1 MB or more back to the system as
// soon as it is freed. By default the size from which it does so grows with
// what the process has freed (up to 32 MB), and the freed blocks below it
// stay with the process, in holes between others, so that what the process
// holds drifts away from what it uses.
void return_large_blocks_when_freed();

// Under an address-space or data limit, holds the C library to two heap
// arenas for all threads. Otherwise each thread that allocates while
// another does gets an arena of its own, which maps 64 MB of address space
// at once however little it fills: the threads of the Vulkan driver and of
// the OpenMP runtime would take the limit that way. Without such a limit it
// does nothing. Called before any thread starts.
void keep_heap_arenas_few_under_address_limit();

// The address space the C library's heap arenas are still to map where
// they are held to two (see above): 64 MB for the second arena while no
// thread has made it yet (its heap, aligned to its size: made from a mapping
// of twice that, trimmed at once). Only what of it is made writable counts
// against RLIMIT_DATA, and that grows with the blocks it holds. 0 without an
// address-space or data limit.
uint64_t heap_arena_address_space_to_come();

// The stack of a thread started with the default attributes, as the system
// gives it (they follow RLIMIT_STACK as the process started), and the guard
// page below it, which counts against RLIMIT_AS only.
struct ThreadStack
{
    uint64_t stack;
    uint64_t guard;
};
ThreadStack default_thread_stack();

// The stack the OpenMP runtime gives its threads: OMP_STACKSIZE, or else
// GOMP_STACKSIZE, read as the runtime reads them (a number of kilobytes, or
// one followed by B, K, M or G), where one is set and the system takes it;
// otherwise the default stack above.
uint64_t openmp_thread_stack_bytes();

// Whether the process runs under a soft address-space (RLIMIT_AS) or data
// (RLIMIT_DATA) limit, against which address space counts whole, touched
// or not.
bool address_space_limited();
