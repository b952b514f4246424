#include "allocation_faults.h"

#include <stdlib.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LEAK_CHECK_OFF() __lsan_disable()
#define LEAK_CHECK_ON() __lsan_enable()
#else
#define LEAK_CHECK_OFF() ((void)0)
#define LEAK_CHECK_ON() ((void)0)
#endif

// per thread, so that the library's own threads (OpenMP, the driver's)
// never see a failure meant for the test's call
static thread_local long allocations = 0;
static thread_local size_t counted_size = 0;
static thread_local long failing_allocation = -1;
static thread_local bool failed = false;
static thread_local bool armed = false;

void fail_allocation_after(long count, size_t smallest)
{
    counted_size = smallest;
    failing_allocation = count < 0 ? -1 : allocations + count;
    if (count >= 0)
        failed = false;

    // a throw through ncnn's frames, or the shader compiler's (built
    // without exceptions), leaves behind what they held: what is allocated
    // while armed is left out of LeakSanitizer's count
    if (count >= 0 && !armed)
        LEAK_CHECK_OFF();
    if (count < 0 && armed)
        LEAK_CHECK_ON();
    armed = count >= 0;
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

// the nothrow forms too: a sanitizer's runtime has its own, which must not
// hand out what these deletes free
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate(size);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
}

void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept
{
    return operator new(size, nothrow);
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

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    free(p);
}
