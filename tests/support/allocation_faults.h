// An operator new that fails on request, for the tests of what an engine
// does when memory runs out inside a library call: linked into a test
// program, it stands in for the global operator new (and new[], and their
// deletes) of everything in it, and counts the allocations of each thread.
// Under an address-space limit a sanitizer cannot run at all; this lets the
// same paths run under AddressSanitizer.
//
// What is allocated while a failure is asked for is left out of
// LeakSanitizer's count: a throw leaves behind what ncnn's frames and the
// shader compiler's (built without exceptions) held.
//
// Only allocations of at least the given size are counted and failed: ncnn
// allocates list nodes of a few dozen bytes in its allocators' fastFree,
// which runs in destructors, where a throw ends the process whoever catches.
#pragma once

#include <stddef.h>

// From now on, the allocation of at least smallest bytes number count + 1 on
// the calling thread throws std::bad_alloc (0: the next one), once; -1
// fails none, and ends the request. Other threads' allocations are never
// failed.
void fail_allocation_after(long count, size_t smallest);

// Allocations of at least smallest bytes made on the calling thread so far
// (counted for the smallest of the last request).
long allocations_made();

// Whether the last failure asked for has happened (-1 asks for none, and
// leaves this as it was).
bool allocation_failed();
