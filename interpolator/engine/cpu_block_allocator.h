// The allocator of one CPU call at a time, which keeps the working memory
// of a frame for the next frame of its size: without it every frame's
// tensors go back to the system and are faulted in again, page by page.
//
// Blocks are cut from one mapping per frame size (address space of twice
// the call's limit): a freed block's pages stay in place (kept) and serve
// any later block that fits where they are, so that nothing hinges on the
// sizes of the requests repeating, and no block is ever handed a much
// larger piece than it asked for. Unlike ncnn's pool it never holds more
// than a call needs:
// - live + kept stays within the limit of the call (its measured need), and
//   within the most that live has come to at this frame size: kept pages
//   are given back to the system (MADV_DONTNEED) to make room, and a block
//   that finds no place in the mapping comes from malloc;
// - the mapping goes, with all it keeps, when the frame size changes.
// Small requests come from malloc and are never kept. Safe to share among
// threads (ncnn allocates from its OpenMP threads).
#pragma once

#include <stddef.h>

#include <map>
#include <vector>

#include "allocator.h"
#include "platform.h"

class CpuBlockAllocator : public ncnn::Allocator
{
public:
    CpuBlockAllocator();
    // every block handed out must be back
    virtual ~CpuBlockAllocator();

    virtual void* fastMalloc(size_t size);
    virtual void fastFree(void* ptr);

    // Starts a call on a frame padded to W x H: kept blocks of another frame size are released;
    // from now on live + kept never exceeds limit_bytes (kept blocks are dropped to make room).
    void begin_call(int W, int H, size_t limit_bytes);
    size_t live_bytes() const;   // handed out and not yet freed
    size_t kept_bytes() const;   // freed by calls and kept for reuse
    void release_kept();         // frees every kept block (safe from another thread while idle);
                                 // with no block out, the area's address space too
    // what it may hold in memory: its area as the limit it was made for (or
    // its live and kept pages, where a call ran past that) and its blocks
    // from malloc
    size_t footprint_bytes() const;

private:
    // not copyable: it owns its mapping
    CpuBlockAllocator(const CpuBlockAllocator&);
    CpuBlockAllocator& operator=(const CpuBlockAllocator&);

    // the rest under lock
    // maps an area for a limit; none when it cannot (all from malloc then)
    void map_area(size_t limit_bytes);
    void unmap_area();
    // a block of pages from the area, or null when no free run holds them
    void* take_from_area(size_t pages);
    void give_to_area(size_t first, size_t pages);
    // gives kept pages back to the system, the highest first, until live +
    // kept + growth fits the limit and the most live has held at this frame
    // size with new_live more, or all of them; pages [keep_first,
    // keep_first + keep_pages) are spared (those about to be handed out)
    void make_room(size_t new_live, size_t growth, size_t keep_first, size_t keep_pages);
    size_t resident_pages(size_t first, size_t pages) const;

    mutable ncnn::Mutex lock;
    // the area: its pages, which of them have been handed out since they
    // were last given back to the system, its free runs (first page ->
    // pages) and its live blocks (first page -> pages)
    unsigned char* area;
    size_t area_pages;
    size_t area_limit; // the limit it was made for
    size_t next_colour; // of the next block's start (cpu_block_allocator.cpp)
    std::vector<unsigned char> resident;
    std::map<size_t, size_t> free_runs;
    std::map<size_t, size_t> area_blocks;
    // live blocks from malloc and their sizes
    std::map<void*, size_t> malloc_blocks;
    size_t live_total;
    size_t high_water; // the most live has held at this frame size
    size_t kept_pages; // resident pages in free runs
    size_t limit;
    int frame_w;
    int frame_h;
    int calls_at_size; // begun on this frame size: the first keeps nothing
};
