// The stacks threads get, as the budget of a run counts them: a thread of
// the default attributes gets the default stack and guard page, and the
// OpenMP runtime's threads the size its environment gives, read as the
// runtime reads it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "available_memory.h"

namespace {

// Reads the attributes the running thread really has and writes its stack size to slot 0 and its
// guard size to slot 1 of the caller's array. If they cannot be read, both slots keep the caller's
// zeros, so the test cannot pass by accident.
void* own_stack(void* result)
{
    pthread_attr_t attr;
    size_t* sizes = (size_t*)result;
    if (pthread_getattr_np(pthread_self(), &attr) == 0)
    {
        pthread_attr_getstacksize(&attr, &sizes[0]);
        pthread_attr_getguardsize(&attr, &sizes[1]);
        pthread_attr_destroy(&attr);
    }
    return 0;
}

TEST(ThreadStacks, TheDefaultIsWhatAThreadGets)
{
    size_t sizes[2] = {0, 0};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, 0, own_stack, sizes), 0);
    // The thread writes into this frame's array, so the sizes may be read only after the join.
    pthread_join(thread, 0);

    const ThreadStack stack = default_thread_stack();
    EXPECT_EQ(stack.stack, sizes[0]);
    EXPECT_EQ(stack.guard, sizes[1]);
    EXPECT_GT(stack.guard, 0u);
}

// One environment with the stack size expected from it; an expected size of 0 stands for
// default_thread_stack().
struct StackCase
{
    const char* name;
    const char* omp; // OMP_STACKSIZE, null: unset
    const char* gomp; // GOMP_STACKSIZE
    unsigned long long bytes; // 0: the default stack
};

void PrintTo(const StackCase& c, std::ostream* os)
{
    *os << c.name;
}

class OpenMPStack : public ::testing::TestWithParam<StackCase>
{
protected:
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run after this one.
    void TearDown() override
    {
        unsetenv("OMP_STACKSIZE");
        unsetenv("GOMP_STACKSIZE");
    }
};

TEST_P(OpenMPStack, AsTheRuntimeReadsItsEnvironment)
{
    const StackCase& c = GetParam();
    // Null removes a variable while "" sets it to an empty value, which keeps the Unset and Empty
    // cases apart.
    for (const auto& variable : {std::make_pair("OMP_STACKSIZE", c.omp), std::make_pair("GOMP_STACKSIZE", c.gomp)})
    {
        if (variable.second)
            setenv(variable.first, variable.second, 1);
        else
            unsetenv(variable.first);
    }
    const uint64_t expected = c.bytes ? c.bytes : default_thread_stack().stack;
    EXPECT_EQ(openmp_thread_stack_bytes(), expected);
}

const unsigned long long KB = 1024, MB = 1024 * KB;

// A bare number counts kilobytes, so "3000" is 3000 * 1024 = 3072000 bytes, and "20000b" is
// rounded up to five pages of 4096, 20480. Text that gives no usable size falls back to the
// default stack, or to GOMP_STACKSIZE where that holds one.
INSTANTIATE_TEST_SUITE_P(Cases, OpenMPStack, ::testing::Values(
    StackCase{"Unset", 0, 0, 0},
    StackCase{"KilobytesWithoutAUnit", "3000", 0, 3000 * KB},
    StackCase{"Megabytes", "16M", 0, 16 * MB},
    StackCase{"GigabytesAmongSpaces", " 2 g ", 0, 2048 * MB},
    StackCase{"BytesUpToAPage", "20000b", 0, 20480},
    StackCase{"BelowTheSystemsLeast", "4096B", 0, 0},
    StackCase{"NotASize", "12x", 0, 0},
    StackCase{"Empty", "", 0, 0},
    StackCase{"Negative", "-1", 0, 0},
    StackCase{"TheRuntimesOwnName", 0, "4m", 4 * MB},
    StackCase{"TheStandardNameFirst", "1m", "4m", 1 * MB},
    StackCase{"TheOwnNameWhereTheStandardOneIsNotASize", "lots", "4m", 4 * MB}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

} // namespace
