// The C library's heap arenas under an address-space limit: each one maps
// 64 MB of address space as a thread first allocates, so many threads fill
// a limit with them unless they are held to few, and the one still to come
// counts until it is made; without a limit they are left as they are.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "address_space_limit.h"
#include "available_memory.h"

namespace {

const size_t MiB = 1024 * 1024;
const size_t ARENA_BYTES = 64 * MiB; // what a 64-bit C library maps for one
const int THREADS = 16;

size_t address_space_in_use()
{
    FILE* fp = fopen("/proc/self/status", "r");
    size_t kb = 0;
    char line[256];
    while (fp && fgets(line, sizeof(line), fp))
        sscanf(line, "VmSize: %zu kB", &kb);
    if (fp)
        fclose(fp);
    return kb * 1024;
}

// Threads that each allocate, then hold their place until all have.
struct Holders
{
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int allocated = 0;
    bool done = false;
};

void* allocate_and_hold(void* arg)
{
    Holders* h = (Holders*)arg;
    // volatile: the compiler may otherwise drop a block nothing reads
    void* volatile block = malloc(1000);
    pthread_mutex_lock(&h->lock);
    h->allocated++;
    pthread_cond_broadcast(&h->cond);
    while (!h->done)
        pthread_cond_wait(&h->cond, &h->lock);
    pthread_mutex_unlock(&h->lock);
    free(block);
    return 0;
}

// In a child: the address-space limit (0: none), then the heap set up for
// it as the programs set it up; exits with 255 where the limit cannot be set.
void set_up_heap_under(size_t limit_bytes)
{
    if (limit_bytes)
    {
        const struct rlimit limit = {limit_bytes, limit_bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(255);
    }
    keep_heap_arenas_few_under_address_limit();
}

// In a child of its own (the setting lasts for the process): the address
// space that THREADS threads which each allocated take beyond their stacks,
// under limit_bytes (0: none) once the heap was set up for it; reported
// through the exit status in units of 64 MB, 255 on a failure.
int arenas_taken(size_t limit_bytes)
{
    const pid_t child = fork();
    if (child == 0)
    {
        set_up_heap_under(limit_bytes);

        pthread_attr_t attr;
        size_t stack = 0;
        pthread_attr_init(&attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);

        Holders holders;
        const size_t before = address_space_in_use();
        std::vector<pthread_t> threads(THREADS);
        for (pthread_t& t : threads)
        {
            if (pthread_create(&t, 0, allocate_and_hold, &holders) != 0)
                _exit(255);
        }
        pthread_mutex_lock(&holders.lock);
        while (holders.allocated < THREADS)
            pthread_cond_wait(&holders.cond, &holders.lock);
        const size_t grown = address_space_in_use() - before;
        holders.done = true;
        pthread_cond_broadcast(&holders.cond);
        pthread_mutex_unlock(&holders.lock);
        for (pthread_t t : threads)
            pthread_join(t, 0);

        const size_t beyond_stacks = grown > THREADS * stack ? grown - THREADS * stack : 0;
        _exit((int)std::min<size_t>(beyond_stacks / ARENA_BYTES, 254));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

// The figure of an arena to come as a digit: 1 for one arena's 64 MB, 0 for
// none, 9 for anything else.
int arena_digit(uint64_t bytes)
{
    return bytes == ARENA_BYTES ? 1 : bytes == 0 ? 0 : 9;
}

// In a child of its own, under limit_bytes (0: none) once the heap was set
// up for it: what heap_arena_address_space_to_come says before any other
// thread allocated, then after one did, through the exit status (two
// digits, see arena_digit); 255 on a failure.
int arena_to_come(size_t limit_bytes)
{
    const pid_t child = fork();
    if (child == 0)
    {
        set_up_heap_under(limit_bytes);
        const uint64_t before = heap_arena_address_space_to_come();
        Holders holders;
        holders.done = true;
        pthread_t thread;
        if (pthread_create(&thread, 0, allocate_and_hold, &holders) != 0)
            _exit(255);
        pthread_join(thread, 0);
        const uint64_t after = heap_arena_address_space_to_come();
        _exit(arena_digit(before) * 10 + arena_digit(after));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

// Under a limit the second arena counts until a thread other than the
// main one has allocated; then it is there. Without a limit it never
// counts (nothing is held to it).
TEST(HeapArenas, SecondArenaToComeUntilAThreadAllocates)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's allocator has no arenas of the C library";
    EXPECT_EQ(arena_to_come(1024 * MiB), 10);
    EXPECT_EQ(arena_to_come(0), 0);
}

TEST(HeapArenas, FewUnderAnAddressSpaceLimit)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's runtime cannot start under an address-space limit";
    // room for every thread's own arena, so that only the setting holds
    // them back
    const int taken = arenas_taken((size_t)THREADS * (ARENA_BYTES + 64 * MiB) + 1024 * MiB);
    ASSERT_NE(taken, 255);
    EXPECT_LE(taken, 1);
}

TEST(HeapArenas, LeftAloneWithoutALimit)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's allocator has no arenas of the C library";
    const int taken = arenas_taken(0);
    ASSERT_NE(taken, 255);
    EXPECT_GE(taken, 2);
}

} // namespace
