// The CPU calls' allocator on its own: what it keeps and reuses, what it
// gives back, the limit on what it holds, and its use from several threads.
// Sizes are a few MiB at most.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_block_allocator.h"

static const size_t KB = 1024;
static const size_t MB = 1024 * 1024;

// Fills a block with a pattern of its own, and checks it.
static void fill(void* ptr, size_t size, unsigned char seed)
{
    unsigned char* p = (unsigned char*)ptr;
    for (size_t i = 0; i + 1 < size; i += 512)
        p[i] = (unsigned char)(seed + i / 512);
    p[size - 1] = seed;
}

static bool intact(const void* ptr, size_t size, unsigned char seed)
{
    const unsigned char* p = (const unsigned char*)ptr;
    for (size_t i = 0; i + 1 < size; i += 512)
    {
        if (p[i] != (unsigned char)(seed + i / 512))
            return false;
    }
    return p[size - 1] == seed;
}

static uintptr_t page_of(const void* ptr)
{
    return (uintptr_t)ptr / 4096;
}

static size_t page_bytes()
{
    return (size_t)sysconf(_SC_PAGESIZE);
}

// Bytes of the pages of [start, end) that are in memory, as the system
// counts them (mincore), whatever the allocator believes it kept.
static size_t resident_bytes(uintptr_t start, uintptr_t end)
{
    const size_t page = page_bytes();
    start = start / page * page;
    end = (end + page - 1) / page * page;
    std::vector<unsigned char> in_memory((end - start) / page);
    if (mincore((void*)start, end - start, in_memory.data()) != 0)
    {
        ADD_FAILURE() << "mincore: " << strerror(errno);
        return 0;
    }
    size_t pages = 0;
    for (unsigned char p : in_memory)
        pages += p & 1;
    return pages * page;
}

static size_t resident_bytes(const void* block, size_t size)
{
    return resident_bytes((uintptr_t)block, (uintptr_t)block + size);
}

// The allocator's area: the mapping of the process (/proc/self/maps) that
// holds a block it handed out, when that is a mapping of twice the limit;
// an empty range for a block from malloc.
struct Area
{
    uintptr_t start;
    uintptr_t end;
};

static Area area_holding(const void* block, size_t limit)
{
    const uintptr_t p = (uintptr_t)block;
    Area area = {0, 0};
    FILE* fp = fopen("/proc/self/maps", "r");
    if (!fp)
    {
        ADD_FAILURE() << "open /proc/self/maps: " << strerror(errno);
        return area;
    }
    char* line = 0;
    size_t capacity = 0;
    while (getline(&line, &capacity, fp) > 0)
    {
        unsigned long start, end;
        if (sscanf(line, "%lx-%lx", &start, &end) == 2 && start <= p && p < end)
        {
            const size_t limit_pages = (limit + page_bytes() - 1) / page_bytes();
            if (end - start == 2 * limit_pages * page_bytes())
                area = Area{start, end};
            break;
        }
    }
    free(line);
    fclose(fp);
    return area;
}

// A first call on a W x H frame, which keeps nothing, with its peak of live
// blocks of size bytes each.
static void first_call(CpuBlockAllocator& allocator, int W, int H, size_t limit, size_t size, int blocks = 1)
{
    allocator.begin_call(W, H, limit);
    std::vector<void*> held;
    for (int i = 0; i < blocks; i++)
        held.push_back(allocator.fastMalloc(size));
    for (void* b : held)
        allocator.fastFree(b);
    EXPECT_EQ(allocator.kept_bytes(), 0u);
}

TEST(CpuBlockAllocator, AFreedBlockServesTheNextOfItsSizeInPlace)
{
    CpuBlockAllocator allocator;
    first_call(allocator, 640, 384, 64 * MB, 3 * MB);
    allocator.begin_call(640, 384, 64 * MB);
    void* a = allocator.fastMalloc(3 * MB);
    ASSERT_TRUE(a);
    fill(a, 3 * MB, 1);
    const size_t held = allocator.live_bytes();
    EXPECT_GE(held, 3 * MB);
    allocator.fastFree(a);
    EXPECT_EQ(allocator.live_bytes(), 0u);
    EXPECT_EQ(allocator.kept_bytes(), held);

    // the next call on the frame size takes the same pages back
    allocator.begin_call(640, 384, 64 * MB);
    EXPECT_EQ(allocator.kept_bytes(), held);
    void* b = allocator.fastMalloc(3 * MB);
    ASSERT_TRUE(b);
    EXPECT_EQ(page_of(b), page_of(a));
    EXPECT_EQ(allocator.kept_bytes(), 0u);
    EXPECT_EQ(allocator.live_bytes(), held);
    fill(b, 3 * MB, 2);
    allocator.fastFree(b);
}

TEST(CpuBlockAllocator, ASmallerRequestTakesOnlyItsOwnShareOfAKeptBlock)
{
    CpuBlockAllocator allocator;
    first_call(allocator, 640, 384, 64 * MB, 8 * MB);
    allocator.begin_call(640, 384, 64 * MB);
    void* big = allocator.fastMalloc(8 * MB);
    ASSERT_TRUE(big);
    allocator.fastFree(big);
    const size_t kept = allocator.kept_bytes();

    void* small = allocator.fastMalloc(1 * MB);
    ASSERT_TRUE(small);
    // about its own size handed out; the rest of the big block stays kept
    EXPECT_GE(allocator.live_bytes(), 1 * MB);
    EXPECT_LE(allocator.live_bytes(), 1 * MB + 8 * KB);
    EXPECT_EQ(allocator.live_bytes() + allocator.kept_bytes(), kept);
    // and a second one beside it, not on it
    void* other = allocator.fastMalloc(1 * MB);
    ASSERT_TRUE(other);
    fill(small, 1 * MB, 3);
    fill(other, 1 * MB, 4);
    EXPECT_TRUE(intact(small, 1 * MB, 3));
    allocator.fastFree(small);
    allocator.fastFree(other);
    EXPECT_EQ(allocator.live_bytes(), 0u);
}

TEST(CpuBlockAllocator, AnotherFrameSizeReleasesWhatWasKept)
{
    CpuBlockAllocator allocator;
    first_call(allocator, 640, 384, 64 * MB, 4 * MB);
    allocator.begin_call(640, 384, 64 * MB);
    allocator.fastFree(allocator.fastMalloc(4 * MB));
    ASSERT_GT(allocator.kept_bytes(), 0u);
    allocator.begin_call(640, 384, 64 * MB);
    EXPECT_GT(allocator.kept_bytes(), 0u);
    allocator.begin_call(384, 640, 64 * MB);
    EXPECT_EQ(allocator.kept_bytes(), 0u);
    // and it still serves the new size
    void* a = allocator.fastMalloc(4 * MB);
    ASSERT_TRUE(a);
    fill(a, 4 * MB, 5);
    allocator.fastFree(a);
}

// so that a lone frame holds what it would without keeping
TEST(CpuBlockAllocator, TheFirstCallOnASizeKeepsNothing)
{
    CpuBlockAllocator allocator;
    const int sizes[][2] = {{640, 384}, {640, 384}, {640, 384}, {384, 640}, {384, 640}};
    const bool keeps[] = {false, true, true, false, true};
    for (int call = 0; call < 5; call++)
    {
        allocator.begin_call(sizes[call][0], sizes[call][1], 64 * MB);
        allocator.fastFree(allocator.fastMalloc(4 * MB));
        EXPECT_EQ(allocator.kept_bytes() > 0, keeps[call]) << "call " << call;
    }
}

TEST(CpuBlockAllocator, SmallRequestsAreNeverKept)
{
    CpuBlockAllocator allocator;
    allocator.begin_call(64, 64, 64 * MB);
    void* a = allocator.fastMalloc(1000);
    ASSERT_TRUE(a);
    EXPECT_EQ(allocator.live_bytes(), 1000u);
    allocator.fastFree(a);
    EXPECT_EQ(allocator.live_bytes(), 0u);
    EXPECT_EQ(allocator.kept_bytes(), 0u);
}

TEST(CpuBlockAllocator, BlocksAreAlignedAsNcnnExpects)
{
    CpuBlockAllocator allocator;
    allocator.begin_call(64, 64, 64 * MB);
    std::vector<void*> blocks;
    for (int i = 0; i < 70; i++)
    {
        blocks.push_back(allocator.fastMalloc(100 * KB + i * 4));
        ASSERT_TRUE(blocks.back());
        EXPECT_EQ((uintptr_t)blocks.back() % NCNN_MALLOC_ALIGN, 0u);
    }
    for (void* b : blocks)
        allocator.fastFree(b);
}

TEST(CpuBlockAllocator, ReleaseKeptGivesBackOnlyFreedPages)
{
    CpuBlockAllocator allocator;
    first_call(allocator, 640, 384, 64 * MB, 7 * MB);
    allocator.begin_call(640, 384, 64 * MB);
    void* live = allocator.fastMalloc(2 * MB);
    void* freed = allocator.fastMalloc(5 * MB);
    ASSERT_TRUE(live && freed);
    fill(live, 2 * MB, 6);
    fill(freed, 5 * MB, 8);
    allocator.fastFree(freed);
    const size_t live_before = allocator.live_bytes();
    ASSERT_GT(allocator.kept_bytes(), 0u);
    // kept: still in memory
    ASSERT_GT(resident_bytes(freed, 5 * MB), 0u);

    allocator.release_kept();
    EXPECT_EQ(allocator.kept_bytes(), 0u);
    EXPECT_EQ(allocator.live_bytes(), live_before);
    EXPECT_TRUE(intact(live, 2 * MB, 6));
    // given back to the system, not only taken off the count
    EXPECT_EQ(resident_bytes(freed, 5 * MB), 0u);

    // the released pages serve again
    void* again = allocator.fastMalloc(5 * MB);
    ASSERT_TRUE(again);
    fill(again, 5 * MB, 7);
    EXPECT_TRUE(intact(again, 5 * MB, 7));
    EXPECT_TRUE(intact(live, 2 * MB, 6));
    allocator.fastFree(again);
    allocator.fastFree(live);
}

// A sequence of requests as a call makes them: sizes in KiB, and for each
// step either a new block (size > 0) or the freeing of block -size - 1.
// Where other_size has steps, a call on another frame size makes them first.
struct LimitCase
{
    const char* name;
    size_t limit_kb;
    std::vector<long> steps;
    std::vector<long> other_size;
};

static void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class CpuBlockAllocatorLimit : public ::testing::TestWithParam<LimitCase>
{
};

// live + kept never passes the limit while live alone is within it, and
// kept is nothing while live is beyond it; nor does it pass the most live
// has held so far at the frame size, so that keeping never makes a call
// hold more than it needs; every live block keeps its contents through the
// room made for others. Three calls of the same sequence, as frames of one
// size make them. What the area holds in memory, as the system counts it,
// is never more than live + kept: kept pages that make room are given back.
TEST_P(CpuBlockAllocatorLimit, HoldsNoMoreThanTheLimit)
{
    const LimitCase& c = GetParam();
    const size_t limit = c.limit_kb * KB;
    struct Call
    {
        int W;
        int H;
        const std::vector<long>* steps;
    };
    std::vector<Call> calls;
    if (!c.other_size.empty())
        calls.push_back(Call{640, 384, &c.other_size});
    for (int i = 0; i < 3; i++)
        calls.push_back(Call{320, 192, &c.steps});

    CpuBlockAllocator allocator;
    size_t most_live = 0;
    bool kept_any = false;
    bool area_found = false;
    for (size_t call = 0; call < calls.size(); call++)
    {
        const bool first_at_size = call == 0 || calls[call].W != calls[call - 1].W || calls[call].H != calls[call - 1].H;
        if (first_at_size)
            most_live = 0;
        allocator.begin_call(calls[call].W, calls[call].H, limit);
        const std::vector<long>& steps = *calls[call].steps;
        Area area = {0, 0};
        std::vector<void*> blocks;
        std::vector<size_t> sizes;
        for (size_t s = 0; s < steps.size(); s++)
        {
            const long step = steps[s];
            if (step > 0)
            {
                const size_t size = (size_t)step * KB;
                void* b = allocator.fastMalloc(size);
                ASSERT_TRUE(b);
                fill(b, size, (unsigned char)blocks.size());
                blocks.push_back(b);
                sizes.push_back(size);
                if (!area.end)
                    area = area_holding(b, limit);
            }
            else
            {
                const size_t k = (size_t)(-step - 1);
                ASSERT_TRUE(intact(blocks[k], sizes[k], (unsigned char)k)) << "block " << k << ", call " << call;
                allocator.fastFree(blocks[k]);
                blocks[k] = 0;
            }
            const size_t live = allocator.live_bytes();
            const size_t kept = allocator.kept_bytes();
            most_live = live > most_live ? live : most_live;
            kept_any = kept_any || kept > 0;
            EXPECT_LE(live + kept, most_live) << "step " << s << ", call " << call;
            if (first_at_size)
            {
                EXPECT_EQ(kept, 0u) << "step " << s << ", call " << call;
            }
            if (live <= limit)
                EXPECT_LE(live + kept, limit) << "step " << s << ", call " << call;
            else
                EXPECT_EQ(kept, 0u) << "step " << s << ", call " << call;
            if (area.end)
            {
                area_found = true;
                EXPECT_LE(resident_bytes(area.start, area.end), live + kept)
                    << "bytes of the area in memory, step " << s << ", call " << call;
            }
        }
        for (size_t k = 0; k < blocks.size(); k++)
        {
            if (blocks[k])
            {
                EXPECT_TRUE(intact(blocks[k], sizes[k], (unsigned char)k));
                allocator.fastFree(blocks[k]);
            }
        }
        EXPECT_EQ(allocator.live_bytes(), 0u);
        EXPECT_LE(allocator.kept_bytes(), limit);
        if (area.end)
        {
            EXPECT_LE(resident_bytes(area.start, area.end), allocator.kept_bytes()) << "call " << call;
        }
    }
    // only the area keeps pages: where some were kept, its residency was checked
    EXPECT_TRUE(area_found || !kept_any);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CpuBlockAllocatorLimit,
    ::testing::Values(
        // a network's run: frames, a map, a concatenation freed for the
        // flow, and so on; the limit just above its peak
        LimitCase{"network_run", 2700, {300, 300, 100, 700, -3, 500, 800, -6, -4, 200, 200, 100, -5, 300, 20,
                                         -11, -7, 300, 20, -13, -8, -9, -1, -2, 300, -10, -12, -14}, {}},
        // sizes that do not repeat: each later one larger, so that kept
        // blocks never fit and must go to make room
        LimitCase{"growing", 1500, {100, -1, 200, -2, 300, -3, 400, -4, 500, -5, 600, -6, 700, -7}, {}},
        // live beyond the limit: kept must be nothing then
        LimitCase{"past_the_limit", 800, {300, 300, -1, 400, 400, -4, -3, -2}, {}},
        // a limit smaller than any kept block
        LimitCase{"tiny_limit", 40, {100, -1, 100, -2}, {}},
        // a limit far above the need: a block that does not fit the kept
        // pages takes new ones, and the kept ones go rather than swell the
        // call
        LimitCase{"ample_limit", 65536, {3072, 1024, -1, 4096, -3, 2048, -2, -4}, {}},
        // the same after a larger frame: what live came to there is no
        // measure of what the calls on this size may hold
        LimitCase{"after_a_larger_frame", 65536, {3072, 1024, -1, 4096, -3, 2048, -2, -4}, {16384, -1}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Four threads allocating, writing, checking and freeing at once, as ncnn's
// OpenMP threads do, while another reads the figures: no block is handed to
// two threads, and all is accounted for at the end.
TEST(CpuBlockAllocator, ThreadsShareItSafely)
{
    CpuBlockAllocator allocator;
    const size_t limit = 24 * MB;
    first_call(allocator, 320, 192, limit, 2 * MB, 4);
    allocator.begin_call(320, 192, limit);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
    {
        threads.push_back(std::thread([&allocator, &failures, t]() {
            unsigned int seed = 17u + t;
            for (int i = 0; i < 300; i++)
            {
                seed = seed * 1103515245u + 12345u;
                const size_t size = 1000 + (seed >> 8) % (2 * MB);
                void* b = allocator.fastMalloc(size);
                if (!b)
                {
                    failures[t]++;
                    continue;
                }
                const unsigned char mark = (unsigned char)(t * 64 + i % 64);
                fill(b, size, mark);
                std::this_thread::yield();
                if (!intact(b, size, mark))
                    failures[t]++;
                allocator.fastFree(b);
            }
        }));
    }
    bool stop = false;
    size_t most = 0;
    std::thread reader([&]() {
        while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE))
        {
            const size_t live = allocator.live_bytes();
            most = live > most ? live : most;
        }
    });
    for (std::thread& th : threads)
        th.join();
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    reader.join();

    for (int t = 0; t < 4; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(allocator.live_bytes(), 0u);
    EXPECT_LE(allocator.kept_bytes(), limit);
    EXPECT_LE(most, 4 * (2 * MB + 8 * KB));
    allocator.release_kept();
    EXPECT_EQ(allocator.kept_bytes(), 0u);
}

// Its address space: an area of the call's limit while it keeps, none once
// released with nothing out, and none at all under an address-space limit,
// against which the whole area would count.
TEST(CpuBlockAllocator, FootprintIsTheAreaAndGoesWithRelease)
{
    CpuBlockAllocator allocator;
    first_call(allocator, 640, 384, 64 * MB, 3 * MB);
    EXPECT_GE(allocator.footprint_bytes(), 64 * MB);
    EXPECT_LE(allocator.footprint_bytes(), 64 * MB + 64 * KB);
    allocator.release_kept();
    EXPECT_EQ(allocator.footprint_bytes(), 0u);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = saved.rlim_max; // a limit, however high
    if (limited.rlim_cur == RLIM_INFINITY)
        limited.rlim_cur = (rlim_t)1 << 50;
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &limited), 0);
    CpuBlockAllocator limited_allocator;
    limited_allocator.begin_call(640, 384, 64 * MB);
    void* block = limited_allocator.fastMalloc(3 * MB);
    EXPECT_EQ(limited_allocator.footprint_bytes(), 3 * MB);
    limited_allocator.fastFree(block);
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
}
