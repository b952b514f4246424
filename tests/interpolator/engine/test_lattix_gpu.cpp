// The engine's GPU paths against the host reference of the same fixture
// models: both generations' plain paths in every storage form (byte path
// and float path), the half-resolution flow, temporal TTA, generation 2's
// split, generation 4's time steps and size multiples, odd and tiny frames.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lattix.h"
#include "lattix_fixtures.h"
#include "unicode.h"

namespace {

std::unique_ptr<Lattix> make_engine(const EngineCase& c)
{
    const std::string dir = lattix_fixture_directory(c.generation);
    EXPECT_FALSE(dir.empty());
    std::unique_ptr<Lattix> engine(new Lattix(0, false, c.temporal_tta, c.half_res_flow, 1,
                                              c.generation == 2, c.generation == 4, c.size_multiple));
    EXPECT_EQ(load_lattix(*engine, wide_from_bytes(dir), c.storage), 0);
    return engine;
}

// Half-precision storage rounds every stored tensor; flows of a few pixels
// then sample a little off, which moves a byte by one or so.
int tolerance(StorageForm storage)
{
    return storage == STORAGE_NO_FP16 ? 1 : 2;
}

class LattixGpu : public ::testing::TestWithParam<EngineCase>
{
};

TEST_P(LattixGpu, MatchesHostReference)
{
    const EngineCase& c = GetParam();
    std::unique_ptr<Lattix> engine = make_engine(c);

    const Frame in0 = random_frame(c.w, c.h, 11);
    const Frame in1 = random_frame(c.w, c.h, 23);
    Frame out;
    ASSERT_EQ(run_lattix(*engine, in0, in1, c.timestep, out), 0);

    const ReferenceSettings settings = {c.generation, c.temporal_tta, c.half_res_flow, c.size_multiple};
    const Frame expected = lattix_reference(settings, in0, in1, c.timestep);
    EXPECT_LE(max_byte_difference(out, expected), tolerance(c.storage));

    // the output really depends on the pair: it is neither input
    if (c.w * c.h >= 64)
    {
        EXPECT_GT(max_byte_difference(out, in0), 10);
        EXPECT_GT(max_byte_difference(out, in1), 10);
    }
}

const EngineCase gpu_cases[] = {
    // plain paths of every generation in every storage form
    {1, STORAGE_DEVICE, false, false, 32, 100, 60, 0.5f},
    {1, STORAGE_NO_INT8, false, false, 32, 100, 60, 0.5f},
    {1, STORAGE_NO_FP16, false, false, 32, 100, 60, 0.5f},
    {2, STORAGE_DEVICE, false, false, 32, 100, 60, 0.5f},
    {2, STORAGE_NO_INT8, false, false, 32, 100, 60, 0.5f},
    {2, STORAGE_NO_FP16, false, false, 32, 100, 60, 0.5f},
    {4, STORAGE_DEVICE, false, false, 32, 100, 60, 0.5f},
    {4, STORAGE_NO_INT8, false, false, 32, 100, 60, 0.5f},
    {4, STORAGE_NO_FP16, false, false, 32, 100, 60, 0.5f},
    // half-resolution flow, temporal TTA and both
    {1, STORAGE_DEVICE, true, false, 32, 100, 60, 0.5f},
    {1, STORAGE_NO_FP16, true, false, 32, 100, 60, 0.5f},
    {2, STORAGE_DEVICE, true, false, 32, 100, 60, 0.5f},
    {1, STORAGE_DEVICE, false, true, 32, 100, 60, 0.5f},
    {1, STORAGE_NO_FP16, false, true, 32, 100, 60, 0.5f},
    {2, STORAGE_DEVICE, false, true, 32, 100, 60, 0.5f},
    {2, STORAGE_NO_INT8, false, true, 32, 100, 60, 0.5f},
    {2, STORAGE_DEVICE, true, true, 32, 100, 60, 0.5f},
    {4, STORAGE_DEVICE, false, true, 32, 100, 60, 0.5f},
    {4, STORAGE_NO_FP16, false, true, 32, 100, 60, 0.25f},
    // generation 4: time steps, size multiples
    {4, STORAGE_DEVICE, false, false, 32, 100, 60, 0.25f},
    {4, STORAGE_DEVICE, false, false, 32, 100, 60, 0.75f},
    {4, STORAGE_DEVICE, false, true, 32, 100, 60, 0.25f},
    {4, STORAGE_DEVICE, false, false, 64, 100, 60, 0.5f},
    {4, STORAGE_DEVICE, false, false, 128, 100, 60, 0.5f},
    {4, STORAGE_NO_INT8, false, false, 128, 100, 60, 0.5f},
    // sizes: tiny, odd, exact multiples
    {1, STORAGE_DEVICE, false, false, 32, 1, 1, 0.5f},
    {1, STORAGE_NO_INT8, false, false, 32, 1, 1, 0.5f},
    {1, STORAGE_DEVICE, false, false, 32, 33, 1, 0.5f},
    {1, STORAGE_DEVICE, false, false, 32, 64, 32, 0.5f},
    {2, STORAGE_DEVICE, true, false, 32, 7, 5, 0.5f},
    {1, STORAGE_DEVICE, false, false, 32, 128, 128, 0.5f},
    {4, STORAGE_DEVICE, false, false, 32, 1, 1, 0.5f},
    {4, STORAGE_DEVICE, false, false, 128, 1, 1, 0.5f},
    {4, STORAGE_DEVICE, false, false, 64, 128, 64, 0.5f},
    {4, STORAGE_NO_FP16, false, false, 32, 33, 7, 0.5f},
};

INSTANTIATE_TEST_SUITE_P(Paths, LattixGpu, ::testing::ValuesIn(gpu_cases), EngineCaseName());

} // namespace

// The benches' heavy fixture adds work but no value: the same frames.
TEST(LattixGpuHeavyFixture, MatchesHostReference)
{
    for (int generation : {1, 4})
    {
        const std::string dir = lattix_scratch_directory() + "/heavy_gen" + std::to_string(generation);
        ASSERT_TRUE(write_lattix_heavy_fixture(dir, generation, 4));
        Lattix engine(0, false, false, false, 1, false, generation == 4, 32);
        ASSERT_EQ(engine.load(wide_from_bytes(dir)), 0);

        const Frame in0 = random_frame(40, 20, 31);
        const Frame in1 = random_frame(40, 20, 37);
        Frame out;
        ASSERT_EQ(run_lattix(engine, in0, in1, 0.5f, out), 0);
        EXPECT_LE(max_byte_difference(out, lattix_reference({generation, false, false, 32}, in0, in1, 0.5f)), 2);
        std::filesystem::remove_all(dir);
    }
}
