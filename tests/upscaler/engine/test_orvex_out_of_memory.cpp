// The engine when memory runs out inside ncnn or its shader compiler: an
// allocation made to fail at points spread over a load and over an
// upscaling. Each call fails with its message, and what it made or took is
// given back whole: the engine is destroyed, a later engine loads and
// upscales exactly, and the GPU instance is destroyed, with nothing left
// locked (a hang), freed twice or leaked (under AddressSanitizer).
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_faults.h"
#include "engine_fixtures.h"
#include "gpu.h"

namespace {

// count points spread evenly over [0, total), the last one included
std::vector<long> spread(long total, long count)
{
    std::vector<long> points;
    for (long i = 0; i < count && total > 0; i++)
        points.push_back(total <= count ? i : i * (total - 1) / (count - 1));
    return points;
}

const EngineSettings settings = {VARIANT_INT8S, false, 2, 16, 4};

// larger than the list nodes ncnn allocates where it cannot throw
const size_t failed_size = 40;

// An engine made as make_engine makes it, loaded with one allocation made to
// fail after `after` (-1: none); its load's result, allocations and messages.
struct Load
{
    std::unique_ptr<Orvex> engine;
    int ret;
    long allocations;
    std::string err;
};

Load load_failing_after(const std::wstring& param_path, const std::wstring& bin_path, long after)
{
    Load load;
    load.engine.reset(new Orvex(ncnn::get_default_gpu_index(), settings.tta));
    testing::internal::CaptureStderr();
    fail_allocation_after(-1, failed_size);
    const long before = allocations_made();
    fail_allocation_after(after, failed_size);
    load.ret = load.engine->load(param_path, bin_path);
    fail_allocation_after(-1, failed_size);
    load.allocations = allocations_made() - before;
    load.err = testing::internal::GetCapturedStderr();
    return load;
}

// The first load of the process builds the shader compiler's tables while
// holding its lock, which a throw would leave held (the compiler is built
// without exceptions; the engine checks for their room under a real limit,
// which no test here sets): a sound engine is loaded first.
TEST(OrvexOutOfMemory, LoadGivesBackWhatItMade)
{
    const std::vector<ModelLayer> model = context_model();
    ASSERT_TRUE(make_engine(model, "oom_first", settings));

    std::wstring param_path, bin_path;
    write_test_model(model, "oom_load", param_path, bin_path);
    long total = 0;
    {
        const Load counted = load_failing_after(param_path, bin_path, -1);
        ASSERT_EQ(counted.ret, 0);
        total = counted.allocations;
    }
    ASSERT_GT(total, 100);

    for (long after : spread(total, 32))
    {
        Load load = load_failing_after(param_path, bin_path, after);
        ASSERT_TRUE(allocation_failed()) << "allocation " << after;
        EXPECT_EQ(load.ret, -1) << "allocation " << after;
        EXPECT_NE(load.err.find("orvex model does not fit in memory\n"), std::string::npos)
            << "allocation " << after << ": " << load.err;
    }

    std::unique_ptr<Orvex> engine = make_engine(model, "oom_after", settings);
    ASSERT_TRUE(engine);
    const Image in = random_image(37, 21, 3, 1);
    Image out;
    ASSERT_EQ(run_engine(*engine, in, out), 0);
    EXPECT_LE(max_byte_difference(out, context_reference(in, false)), 1);

    engine.reset();
    ncnn::destroy_gpu_instance();
}

// Alpha at scale 5 takes a resize layer of the call's own besides the
// device's allocators.
TEST(OrvexOutOfMemory, UpscalingGivesBackWhatItTook)
{
    for (int scale : {2, 5})
    {
        const EngineSettings call_settings = {VARIANT_INT8S, false, scale, 16, 4};
        std::unique_ptr<Orvex> engine = make_engine(nearest_model(scale), "oom_call", call_settings);
        ASSERT_TRUE(engine);

        const Image in = random_image(37, 21, 4, 2);
        std::vector<unsigned char> pixels((size_t)in.w * scale * in.h * scale * 4);
        const ncnn::Mat inimage(in.w, in.h, (void*)in.pixels.data(), (size_t)4u, 4);
        ncnn::Mat outimage(in.w * scale, in.h * scale, (void*)pixels.data(), (size_t)4u, 4);

        // a call allocates little: each of its allocations fails once, in
        // turn, until a call makes fewer (the first call allocates most, the
        // later ones reuse what a sound call leaves in the allocators)
        long failures = 0;
        for (long after = 0;; after++)
        {
            ASSERT_LT(after, 10000) << "scale " << scale;
            testing::internal::CaptureStderr();
            fail_allocation_after(after, failed_size);
            const int ret = engine->process(inimage, outimage);
            fail_allocation_after(-1, failed_size);
            const std::string err = testing::internal::GetCapturedStderr();
            if (!allocation_failed())
            {
                EXPECT_EQ(ret, 0) << "scale " << scale << ": " << err;
                break;
            }
            failures++;
            EXPECT_EQ(ret, -1) << "scale " << scale << ", allocation " << after;
            EXPECT_NE(err.find("orvex upscaling of a 37 x 21 image does not fit in memory\n"), std::string::npos)
                << "scale " << scale << ", allocation " << after << ": " << err;
        }
        EXPECT_GT(failures, 20) << "scale " << scale;

        // the call after them gets sound allocators
        Image out;
        ASSERT_EQ(run_engine(*engine, in, out), 0);
        const Image expected = nearest_reference(in, scale, call_settings.tilesize);
        EXPECT_EQ(max_byte_difference(out, expected, true), 0) << "scale " << scale;
    }
    ncnn::destroy_gpu_instance();
}

} // namespace
