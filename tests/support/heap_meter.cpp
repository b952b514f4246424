/*
 * Measures the heap use of the whole process by defining malloc and its relatives here and passing
 * each call on to glibc. Every request first raises the largest size asked for, then a granted
 * block adds its usable size to the total in use, which may raise the peak; freeing subtracts the
 * same size. The counters are atomics shared by all threads. To measure one stretch of code, call
 * heap_reset_peak first and read the peak and the largest request afterwards. In sanitizer builds
 * nothing is replaced and the figures are 0.
 */
#include "heap_meter.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_METER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_METER 0
#endif
#endif
#ifndef HEAP_METER
#define HEAP_METER 1
#endif

#if HEAP_METER

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>

// glibc's own allocator under its internal names; the stand-ins below count
// and pass every call on to it.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
}

static std::atomic<size_t> in_use(0);
static std::atomic<size_t> peak(0);
static std::atomic<size_t> largest_asked(0);

// every request, granted or not: a limit may refuse the one that matters
static void count_asked(size_t size)
{
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has stored one at least as large.
    size_t seen = largest_asked.load();
    while (size > seen && !largest_asked.compare_exchange_weak(seen, size))
    {
    }
}

static void count_in(void* p)
{
    if (!p)
        return;
    // fetch_add returns the old total, so the size is added again to get the total that includes
    // this block.
    const size_t now = in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now))
    {
    }
}

// Must run before the block is released, since its size is read from the block itself.
static void count_out(void* p)
{
    if (p)
        in_use.fetch_sub(malloc_usable_size(p));
}

extern "C" {

void* malloc(size_t size)
{
    count_asked(size);
    void* p = __libc_malloc(size);
    count_in(p);
    return p;
}

void* calloc(size_t count, size_t size)
{
    // A product that would overflow is recorded as SIZE_MAX rather than as its small wrapped
    // value.
    count_asked(size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size);
    void* p = __libc_calloc(count, size);
    count_in(p);
    return p;
}

void* realloc(void* old, size_t size)
{
    count_asked(size);
    // Taken first, because the old block may be gone after the call. It stays counted if a nonzero
    // request fails, as realloc then leaves it allocated.
    const size_t old_size = old ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, size);
    if (p || size == 0)
        in_use.fetch_sub(old_size);
    count_in(p);
    return p;
}

void free(void* p)
{
    count_out(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size)
{
    count_asked(size);
    void* p = __libc_memalign(alignment, size);
    count_in(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    // A power of two shares no bit with the number below it; 24 & 23 is 16, so 24 is refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = memalign(alignment, size);
    if (!p && size)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size)
{
    return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void* pvalloc(size_t size)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: 5000 bytes become 8192 with 4096-byte pages.
    return memalign(page, (size + page - 1) / page * page);
}

} // extern "C"

bool heap_meter_available()
{
    return true;
}

size_t heap_bytes_in_use()
{
    return in_use.load();
}

size_t heap_peak_bytes()
{
    return peak.load();
}

// The peak restarts from what is in use now, not from zero, so blocks already held still count in
// it.
void heap_reset_peak()
{
    peak.store(in_use.load());
    largest_asked.store(0);
}

size_t heap_largest_request()
{
    return largest_asked.load();
}

#else

bool heap_meter_available()
{
    return false;
}

size_t heap_bytes_in_use()
{
    return 0;
}

size_t heap_peak_bytes()
{
    return 0;
}

void heap_reset_peak()
{
}

size_t heap_largest_request()
{
    return 0;
}

#endif
