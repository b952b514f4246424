#include "allocation_faults.h"

#include <stdlib.h>

#include <new>

// per thread, so that the library's own threads (OpenMP, the driver's)
// never see a failure meant for the test's call
static thread_local long allocations = 0;
static thread_local size_t counted_size = 0;
static thread_local long failing_allocation = -1;
static thread_local bool failed = false;

void fail_allocation_after(long count, size_t smallest)
{
    counted_size = smallest;
    failing_allocation = count < 0 ? -1 : allocations + count;
    if (count >= 0)
        failed = false;
}

long allocations_made()
{
    return allocations;
}

bool allocation_failed()
{
    return failed;
}

static void* allocate(size_t size)
{
    if (size >= counted_size && allocations++ == failing_allocation)
    {
        failing_allocation = -1;
        failed = true;
        throw std::bad_alloc();
    }
    void* p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* operator new(size_t size)
{
    return allocate(size);
}

void* operator new[](size_t size)
{
    return allocate(size);
}

void operator delete(void* p) noexcept
{
    free(p);
}

void operator delete[](void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    free(p);
}
