// Spatial TTA on the CPU engine: an asymmetric network against the host
// algebra (eight independent transformed runs, flows averaged through the
// variant signs, outputs turned back and averaged), and a network that
// commutes with every flip and transpose giving the frame it gives without
// TTA. Non-square padded sizes make the transposed variants (and generation
// 4's second time-step map) differ in shape from the others.
#include <gtest/gtest.h>

#include "cpu_engine_case.h"
#include "test_lattix_cpu_models.h"

using namespace cpu_fixture;

static EngineFlags tta_flags(const CpuEngineCase& c, bool spatial_tta)
{
    EngineFlags flags;
    flags.spatial_tta = spatial_tta;
    flags.temporal_tta = c.temporal_tta;
    flags.half_res_flow = c.half_res_flow;
    flags.size_multiple = c.size_multiple;
    flags.cpu_threads = 3;
    return flags;
}

class LattixCpuTta : public ::testing::TestWithParam<CpuEngineCase>
{
};

TEST_P(LattixCpuTta, AsymmetricNetworkMatchesTheHostAlgebra)
{
    const CpuEngineCase& c = GetParam();
    const FixtureModel model = fixture_model(c.generation, ASYMMETRIC);
    const EngineFlags flags = tta_flags(c, true);
    std::unique_ptr<Lattix> engine = make_cpu_engine(model, flags);
    ASSERT_TRUE(engine);

    const Image in0 = random_image(c.w, c.h, 11), in1 = random_image(c.w, c.h, 12);
    Image out;
    ASSERT_EQ(run_process(*engine, in0, in1, c.timestep, out), 0);
    EXPECT_LE(max_byte_difference(out, host_interpolate(model, flags, in0, in1, c.timestep)), 1);

    // the variants do see different networks: TTA changes the frame
    const Image plain = host_interpolate(model, tta_flags(c, false), in0, in1, c.timestep);
    EXPECT_GT(max_byte_difference(out, plain), 2);
}

TEST_P(LattixCpuTta, CommutingNetworkGivesTheFrameWithoutTta)
{
    const CpuEngineCase& c = GetParam();
    const FixtureModel model = fixture_model(c.generation, EQUIVARIANT);
    std::unique_ptr<Lattix> with_tta = make_cpu_engine(model, tta_flags(c, true));
    std::unique_ptr<Lattix> without = make_cpu_engine(model, tta_flags(c, false));
    ASSERT_TRUE(with_tta && without);

    const Image in0 = random_image(c.w, c.h, 13), in1 = random_image(c.w, c.h, 14);
    Image a, b;
    ASSERT_EQ(run_process(*with_tta, in0, in1, c.timestep, a), 0);
    ASSERT_EQ(run_process(*without, in0, in1, c.timestep, b), 0);
    EXPECT_LE(max_byte_difference(a, b), 1);
    EXPECT_GT(max_byte_difference(a, in0), 8);
}

INSTANTIATE_TEST_SUITE_P(Cases, LattixCpuTta,
                         ::testing::Values(CpuEngineCase{1, false, false, 32, 0.5f, 37, 21},
                                           CpuEngineCase{1, true, false, 32, 0.5f, 21, 37},
                                           CpuEngineCase{1, false, true, 32, 0.5f, 70, 30},
                                           CpuEngineCase{1, true, true, 32, 0.5f, 1, 1},
                                           CpuEngineCase{2, false, false, 32, 0.5f, 33, 17},
                                           CpuEngineCase{2, true, false, 32, 0.5f, 40, 40},
                                           CpuEngineCase{2, true, true, 32, 0.5f, 50, 20},
                                           CpuEngineCase{4, false, false, 32, 0.25f, 37, 21},
                                           CpuEngineCase{4, false, false, 64, 0.7f, 70, 30},
                                           CpuEngineCase{4, true, false, 32, 0.375f, 21, 37},
                                           CpuEngineCase{4, true, false, 128, 0.5f, 3, 2},
                                           CpuEngineCase{4, true, false, 32, -0.25f, 64, 32}));
