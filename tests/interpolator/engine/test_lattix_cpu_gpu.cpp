// The CPU engine against the GPU engine on the shared fixture models, and
// against the fixtures' own host reference: every generation, -z, -u,
// generation 2's split, generation 4 at several time steps and size
// multiples, odd and tiny sizes. The GPU stores tensors in half precision:
// a byte or two apart; the CPU computes in single precision: within one.
#include <gtest/gtest.h>

#include "cpu_engine_case.h"
#include "gpu.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "unicode.h"

static std::unique_ptr<Lattix> loaded_engine(int gpuid, const CpuEngineCase& c)
{
    const std::string dir = lattix_fixture_directory(c.generation);
    EXPECT_FALSE(dir.empty());
    std::unique_ptr<Lattix> engine(new Lattix(gpuid, false, c.temporal_tta, c.half_res_flow, 2, c.generation == 2,
                                              c.generation == 4, c.size_multiple));
    EXPECT_EQ(load_lattix(*engine, wide_from_bytes(dir), STORAGE_DEVICE), 0);
    return engine;
}

class LattixCpuGpu : public ::testing::TestWithParam<CpuEngineCase>
{
};

TEST_P(LattixCpuGpu, CpuMatchesGpuAndReference)
{
    const CpuEngineCase& c = GetParam();
    ASSERT_GT(ncnn::get_gpu_count(), 0);
    std::unique_ptr<Lattix> cpu = loaded_engine(-1, c);
    std::unique_ptr<Lattix> gpu = loaded_engine(0, c);

    const Frame in0 = random_frame(c.w, c.h, 21), in1 = random_frame(c.w, c.h, 22);
    Frame cpu_out, gpu_out;
    ASSERT_EQ(run_lattix(*cpu, in0, in1, c.timestep, cpu_out), 0);
    ASSERT_EQ(run_lattix(*gpu, in0, in1, c.timestep, gpu_out), 0);

    const ReferenceSettings settings = {c.generation, c.temporal_tta, c.half_res_flow, c.size_multiple};
    EXPECT_LE(max_byte_difference(cpu_out, lattix_reference(settings, in0, in1, c.timestep)), 1);
    EXPECT_LE(max_byte_difference(cpu_out, gpu_out), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LattixCpuGpu,
                         ::testing::Values(CpuEngineCase{1, false, false, 32, 0.5f, 37, 21},
                                           CpuEngineCase{1, true, false, 32, 0.5f, 1, 1},
                                           CpuEngineCase{1, false, true, 32, 0.5f, 64, 32},
                                           CpuEngineCase{1, true, true, 32, 0.5f, 45, 33},
                                           CpuEngineCase{2, false, false, 32, 0.5f, 33, 1},
                                           CpuEngineCase{2, true, false, 32, 0.5f, 19, 40},
                                           CpuEngineCase{2, true, true, 32, 0.5f, 50, 20},
                                           CpuEngineCase{4, false, false, 32, 0.25f, 37, 21},
                                           CpuEngineCase{4, false, false, 64, 0.8f, 3, 2},
                                           CpuEngineCase{4, false, false, 128, 0.5f, 70, 30},
                                           CpuEngineCase{4, true, false, 32, 0.375f, 45, 33},
                                           CpuEngineCase{4, true, false, 64, 0.6f, 20, 20}));
