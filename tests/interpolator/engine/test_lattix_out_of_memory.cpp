// The engine when memory runs out inside ncnn or its shader compiler: an
// allocation made to fail at points spread over a load and over a call, on
// the Vulkan device and on the CPU. Each fails with its message, and what it
// made or took is given back whole: the engine is destroyed, a later call or
// engine makes the reference frame, and the GPU instance is destroyed, with
// nothing left locked (a hang), freed twice or leaked (under
// AddressSanitizer).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_faults.h"
#include "gpu.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "unicode.h"

namespace {

// Allocations failed: larger than the list nodes ncnn allocates where it
// cannot throw, and on the CPU than the CPU allocator's book entries, whose
// failure it hands ncnn as a null, which ncnn does not check everywhere (a
// null with the memory of a tensor makes no difference there).
size_t failed_size(int gpuid)
{
    return gpuid < 0 ? 64 : 40;
}

// count points spread evenly over [0, total), the last one included
std::vector<long> spread(long total, long count)
{
    std::vector<long> points;
    for (long i = 0; i < count && total > 0; i++)
        points.push_back(total <= count ? i : i * (total - 1) / (count - 1));
    return points;
}

const ReferenceSettings reference_settings = {4, false, false, 32};

std::unique_ptr<Lattix> generation4_engine(int gpuid)
{
    return std::unique_ptr<Lattix>(new Lattix(gpuid, false, false, false, 1, false, true, 32));
}

// A new engine's load with one allocation made to fail after `after` (-1:
// none): its result, allocations and messages.
struct Load
{
    int ret;
    long allocations;
    std::string err;
};

Load load_failing_after(int gpuid, long after)
{
    const std::wstring modeldir = wide_from_bytes(lattix_fixture_directory(4));
    std::unique_ptr<Lattix> engine = generation4_engine(gpuid);
    Load load;
    testing::internal::CaptureStderr();
    fail_allocation_after(-1, failed_size(gpuid));
    const long before = allocations_made();
    fail_allocation_after(after, failed_size(gpuid));
    load.ret = engine->load(modeldir);
    fail_allocation_after(-1, failed_size(gpuid));
    load.allocations = allocations_made() - before;
    load.err = testing::internal::GetCapturedStderr();
    return load;
}

// the GPU stores tensors in half precision
const int tolerance = 2;

// An engine of the fixture makes the reference frame.
void expect_reference_frame(const Lattix& engine, const char* where)
{
    const Frame in0 = random_frame(40, 24, 5);
    const Frame in1 = random_frame(40, 24, 6);
    Frame out;
    ASSERT_EQ(run_lattix(engine, in0, in1, 0.25f, out), 0) << where;
    EXPECT_LE(max_byte_difference(out, lattix_reference(reference_settings, in0, in1, 0.25f)), tolerance) << where;
}

class LattixOutOfMemory : public testing::TestWithParam<int>
{
protected:
    void TearDown() override
    {
        ncnn::destroy_gpu_instance();
    }
};

// On the device, the first load of the process builds the shader
// compiler's tables while holding its lock, which a throw would leave held
// (the compiler is built without exceptions; the engine checks for their
// room under a real limit, which no test here sets): a sound engine is
// loaded first.
TEST_P(LattixOutOfMemory, LoadGivesBackWhatItMade)
{
    const int gpuid = GetParam();
    const std::wstring modeldir = wide_from_bytes(lattix_fixture_directory(4));
    ASSERT_EQ(generation4_engine(gpuid)->load(modeldir), 0);

    const Load counted = load_failing_after(gpuid, -1);
    ASSERT_EQ(counted.ret, 0);
    ASSERT_GT(counted.allocations, 100);

    for (long after : spread(counted.allocations, 32))
    {
        const Load load = load_failing_after(gpuid, after);
        ASSERT_TRUE(allocation_failed()) << "allocation " << after;
        EXPECT_EQ(load.ret, -1) << "allocation " << after;
        EXPECT_NE(load.err.find("lattix model does not fit in memory\n"), std::string::npos)
            << "allocation " << after << ": " << load.err;
    }

    std::unique_ptr<Lattix> engine = generation4_engine(gpuid);
    ASSERT_EQ(engine->load(modeldir), 0);
    expect_reference_frame(*engine, "after the loads");
}

// Each allocation of a call fails once, in turn, until a call makes fewer.
// On the CPU the call gets a budget of the test's own, as it does from the
// run's admission, rather than reading the system's figures (whose reading
// would take most of the allocations); where ncnn took a failure as a null
// it says so in messages of its own, and where the call did without what
// failed (its allocator's area, its own allocator) it makes the frame.
TEST_P(LattixOutOfMemory, CallGivesBackWhatItTook)
{
    const int gpuid = GetParam();
    std::unique_ptr<Lattix> engine = generation4_engine(gpuid);
    ASSERT_EQ(engine->load(wide_from_bytes(lattix_fixture_directory(4))), 0);

    const Frame in0 = random_frame(40, 24, 7);
    const Frame in1 = random_frame(40, 24, 8);
    const Frame expected = lattix_reference(reference_settings, in0, in1, 0.25f);
    const ncnn::Mat in0image(in0.w, in0.h, (void*)in0.pixels.data(), (size_t)3u, 3);
    const ncnn::Mat in1image(in1.w, in1.h, (void*)in1.pixels.data(), (size_t)3u, 3);
    std::vector<unsigned char> pixels(in0.pixels.size());
    ncnn::Mat outimage(in0.w, in0.h, (void*)pixels.data(), (size_t)3u, 3);

    long failures = 0;
    for (long after = 0;; after++)
    {
        ASSERT_LT(after, 10000);
        testing::internal::CaptureStderr();
        fail_allocation_after(after, failed_size(gpuid));
        const int ret = gpuid < 0 ? process_cpu_with_budget(*engine, in0image, in1image, 0.25f, outimage, 1e12)
                                  : engine->process(in0image, in1image, 0.25f, outimage);
        fail_allocation_after(-1, failed_size(gpuid));
        const std::string err = testing::internal::GetCapturedStderr();
        const bool failed = allocation_failed();
        if (ret == 0)
        {
            const Frame out = {in0.w, in0.h, pixels};
            EXPECT_LE(max_byte_difference(out, expected), tolerance) << "allocation " << after << ": " << err;
            EXPECT_TRUE(!failed || gpuid < 0) << "allocation " << after;
        }
        else
        {
            failures++;
            EXPECT_EQ(ret, -1) << "allocation " << after;
            if (gpuid < 0)
                EXPECT_NE(err, "") << "allocation " << after;
            else
                EXPECT_NE(err.find("lattix interpolation of a 40 x 24 frame does not fit in memory\n"), std::string::npos)
                    << "allocation " << after << ": " << err;
        }
        if (!failed)
            break;
    }
    EXPECT_GT(failures, 10);

    expect_reference_frame(*engine, "after the calls");
}

INSTANTIATE_TEST_SUITE_P(Engine, LattixOutOfMemory, testing::Values(0, -1),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param < 0 ? "Cpu" : "Gpu");
                         });

} // namespace
