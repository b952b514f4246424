#include "cpu_block_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "available_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// free pages of the area are poisoned, so that AddressSanitizer still sees a
// read or write through a freed tensor
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// requests below this come from malloc: row buffers and the like, which
// cost little to fault in and would only cut up the area
static const size_t smallest_kept = 64 * 1024;

static size_t page_size()
{
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

// Blocks start at a varying number of cache lines into their first page,
// as malloc's do: tensors whose planes lie a multiple of a page apart would
// otherwise all fall on the same few cache sets, and a loop over several of
// them (ten planes in the temporal merge) would evict its own lines.
static const size_t cache_line = 64;
static const size_t colours = 61; // prime, so as not to repeat with a power of two

// pages for a request at the largest offset, with ncnn's allowance for
// reading past its end
static size_t pages_for(size_t size)
{
    return (size + (colours - 1) * cache_line + NCNN_MALLOC_OVERREAD + page_size() - 1) / page_size();
}

CpuBlockAllocator::CpuBlockAllocator()
    : area(0), area_pages(0), area_limit(0), next_colour(0), live_total(0), high_water(0), kept_pages(0),
      limit((size_t)-1), frame_w(0), frame_h(0), calls_at_size(0)
{
}

CpuBlockAllocator::~CpuBlockAllocator()
{
    // blocks from the area still handed out would go with it: a Mat that
    // outlives its allocator is a fault of its own
    unmap_area();
}

void* CpuBlockAllocator::fastMalloc(size_t size)
{
    {
        ncnn::MutexLockGuard guard(lock);
        if (size >= smallest_kept)
        {
            void* ptr = take_from_area(pages_for(size));
            if (ptr)
                return ptr;
        }
        // from malloc: room made first, and counted before it exists, so
        // that threads allocating at once all make room for each other
        make_room(size, size, 0, 0);
        live_total += size;
        high_water = live_total > high_water ? live_total : high_water;
    }

    // outside the lock, which the threads need not wait for
    void* ptr = ncnn::fastMalloc(size);
    ncnn::MutexLockGuard guard(lock);
    if (ptr)
    {
        // ncnn takes memory that runs out as a null, never as an exception
        // (which would end the process from its OpenMP threads)
        try
        {
            malloc_blocks[ptr] = size;
            return ptr;
        }
        catch (const std::bad_alloc&)
        {
            ncnn::fastFree(ptr);
        }
    }
    live_total -= size;
    return 0;
}

void CpuBlockAllocator::fastFree(void* ptr)
{
    if (!ptr)
        return;
    {
        ncnn::MutexLockGuard guard(lock);
        const unsigned char* p = (const unsigned char*)ptr;
        if (area && p >= area && p < area + area_pages * page_size())
        {
            const size_t first = (size_t)(p - area) / page_size();
            std::map<size_t, size_t>::iterator it = area_blocks.find(first);
            if (it != area_blocks.end())
            {
                const size_t pages = it->second;
                area_blocks.erase(it);
                give_to_area(first, pages);
                // live may have run past the limit: kept pages then go
                // until the two are back within it
                make_room(0, 0, 0, 0);
                return;
            }
        }
        std::map<void*, size_t>::iterator it = malloc_blocks.find(ptr);
        if (it != malloc_blocks.end())
        {
            live_total -= it->second;
            malloc_blocks.erase(it);
        }
    }
    ncnn::fastFree(ptr);
}

void CpuBlockAllocator::begin_call(int W, int H, size_t limit_bytes)
{
    ncnn::MutexLockGuard guard(lock);
    // a new frame size, or a limit the area cannot hold: a new area
    const bool other_frame = W != frame_w || H != frame_h;
    if ((other_frame || !area || limit_bytes > area_limit) && area_blocks.empty())
    {
        unmap_area();
        map_area(limit_bytes);
    }
    // (an area with blocks out cannot go: what it keeps goes at least)
    limit = other_frame ? 0 : limit_bytes;
    make_room(0, 0, 0, 0);
    if (other_frame)
    {
        high_water = 0;
        calls_at_size = 0;
    }
    calls_at_size++;
    frame_w = W;
    frame_h = H;
    limit = limit_bytes;
}

size_t CpuBlockAllocator::live_bytes() const
{
    ncnn::MutexLockGuard guard(lock);
    return live_total;
}

size_t CpuBlockAllocator::kept_bytes() const
{
    ncnn::MutexLockGuard guard(lock);
    return kept_pages * page_size();
}

void CpuBlockAllocator::release_kept()
{
    ncnn::MutexLockGuard guard(lock);
    // an area without blocks out goes whole, its address space with it
    if (area_blocks.empty())
    {
        unmap_area();
        return;
    }
    const size_t saved = limit;
    limit = 0;
    make_room(0, 0, 0, 0);
    limit = saved;
}

size_t CpuBlockAllocator::footprint_bytes() const
{
    ncnn::MutexLockGuard guard(lock);
    // of the area, what its pages may hold: the limit it was made for, or
    // its live and kept pages where a call has run past that
    size_t malloc_bytes = 0;
    for (std::map<void*, size_t>::const_iterator it = malloc_blocks.begin(); it != malloc_blocks.end(); ++it)
        malloc_bytes += it->second;
    size_t area_bytes = 0;
    if (area)
    {
        const size_t limit_bytes = (area_limit + page_size() - 1) / page_size() * page_size();
        const size_t held = live_total - malloc_bytes + kept_pages * page_size();
        area_bytes = held > limit_bytes ? held : limit_bytes;
    }
    return area_bytes + malloc_bytes;
}

void CpuBlockAllocator::map_area(size_t limit_bytes)
{
    // no area for a limit too small to hold a kept block, nor under an
    // address-space limit: the area counts whole against it, and with the
    // blocks that find no place in it, a call would take more address space
    // than it was admitted for
    const size_t limit_pages = (limit_bytes + page_size() - 1) / page_size();
    if (limit_pages < pages_for(smallest_kept) || address_space_limited())
        return;
    // address space of twice the limit: pages exist once touched, and live
    // + kept is held to the limit by giving kept pages back, so a call that
    // needs more than it was measured to, or whose blocks do not pack
    // tightly at the limit, still finds its place here rather than in malloc,
    // which would fault it in anew every frame. (Under an address-space
    // limit there is no area, so that its address space never counts.)
    // Pages of 4 KiB: a huge page would bring in the free pages around a
    // block along with it, past what the area counts.
    const size_t pages = 2 * limit_pages;
    unsigned char* start = (unsigned char*)mmap(0, pages * page_size(), PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == (unsigned char*)MAP_FAILED)
        return;
    madvise(start, pages * page_size(), MADV_NOHUGEPAGE);

    // its books first: memory that runs out (std::bad_alloc) leaves no area
    try
    {
        resident.assign(pages, 0);
        free_runs.clear();
        free_runs[0] = pages;
    }
    catch (const std::bad_alloc&)
    {
        resident.clear();
        free_runs.clear();
        munmap(start, pages * page_size());
        return;
    }

    area = start;
    area_pages = pages;
    area_limit = limit_bytes;
    kept_pages = 0;
}

void CpuBlockAllocator::unmap_area()
{
    if (!area)
        return;
    UNPOISON(area, area_pages * page_size());
    munmap(area, area_pages * page_size());
    area = 0;
    area_pages = 0;
    area_limit = 0;
    resident.clear();
    free_runs.clear();
    area_blocks.clear();
    kept_pages = 0;
}

size_t CpuBlockAllocator::resident_pages(size_t first, size_t pages) const
{
    size_t count = 0;
    for (size_t i = first; i < first + pages; i++)
        count += resident[i];
    return count;
}

void* CpuBlockAllocator::take_from_area(size_t pages)
{
    if (!area)
        return 0;
    // of the free runs that hold the block, the one whose start has the
    // most kept pages (the fewest to fault in), then the smallest, then the
    // lowest
    std::map<size_t, size_t>::iterator best = free_runs.end();
    size_t reused = 0;
    for (std::map<size_t, size_t>::iterator it = free_runs.begin(); it != free_runs.end(); ++it)
    {
        if (it->second < pages)
            continue;
        const size_t kept_here = resident_pages(it->first, pages);
        if (best == free_runs.end() || kept_here > reused || (kept_here == reused && it->second < best->second))
        {
            best = it;
            reused = kept_here;
        }
    }
    if (best == free_runs.end())
        return 0;

    const size_t first = best->first;
    const size_t run = best->second;
    // what the block adds to live + kept is its pages not kept yet
    make_room(pages * page_size(), (pages - reused) * page_size(), first, pages);

    free_runs.erase(best);
    if (run > pages)
        free_runs[first + pages] = run - pages;
    for (size_t i = first; i < first + pages; i++)
        resident[i] = 1;
    kept_pages -= reused;
    area_blocks[first] = pages;
    live_total += pages * page_size();
    high_water = live_total > high_water ? live_total : high_water;
    unsigned char* ptr = area + first * page_size();
    UNPOISON(ptr, pages * page_size());
    next_colour = (next_colour + 1) % colours;
    return ptr + next_colour * cache_line;
}

void CpuBlockAllocator::give_to_area(size_t first, size_t pages)
{
    live_total -= pages * page_size();
    // every page of a block counts as touched: kept from now on
    kept_pages += pages;
    POISON(area + first * page_size(), pages * page_size());

    // merged with the free runs on either side
    size_t start = first;
    size_t count = pages;
    std::map<size_t, size_t>::iterator next = free_runs.lower_bound(first);
    if (next != free_runs.begin())
    {
        std::map<size_t, size_t>::iterator before = next;
        --before;
        if (before->first + before->second == first)
        {
            start = before->first;
            count += before->second;
            free_runs.erase(before);
        }
    }
    if (next != free_runs.end() && next->first == first + pages)
    {
        count += next->second;
        free_runs.erase(next);
    }
    free_runs[start] = count;
}

void CpuBlockAllocator::make_room(size_t new_live, size_t growth, size_t keep_first, size_t keep_pages)
{
    // the limit, and no more than live has come to at this frame size
    // (this block included): kept pages serve the live blocks of later
    // calls, never swell what a call holds beyond what it needs. The first
    // call on a size keeps nothing: a lone frame (a pair of images) then
    // holds what it would without keeping, while the program's own memory
    // around the call grows; the pages its blocks touched are kept from the
    // second call on.
    const size_t live_after = live_total + new_live;
    const size_t most = calls_at_size > 1 && high_water > live_after ? high_water : live_after;
    const size_t cap = most < limit ? most : limit;
    const size_t bytes = growth;
    const size_t page = page_size();
    std::map<size_t, size_t>::reverse_iterator it = free_runs.rbegin();
    while (kept_pages > 0 && it != free_runs.rend() && live_total + kept_pages * page + bytes > cap)
    {
        // the run's resident pages from its top down, in stretches given
        // back at once
        const size_t first = it->first;
        size_t i = first + it->second;
        while (i > first && kept_pages > 0 && live_total + kept_pages * page + bytes > cap)
        {
            i--;
            if (!resident[i] || (i >= keep_first && i < keep_first + keep_pages))
                continue;
            const size_t over = (live_total + kept_pages * page + bytes - cap + page - 1) / page;
            size_t start = i;
            while (start > first && resident[start - 1] && i + 1 - start < over
                   && !(start - 1 >= keep_first && start - 1 < keep_first + keep_pages))
                start--;
            const size_t count = i + 1 - start;
            madvise(area + start * page, count * page, MADV_DONTNEED);
            for (size_t j = start; j <= i; j++)
                resident[j] = 0;
            kept_pages -= count;
            i = start;
        }
        ++it;
    }
}
