// The CPU engine (no GPU) of every generation against the host computation:
// plain, temporal TTA, half-resolution flow, generation 2's split,
// generation 4 at several time steps and size multiples; odd and tiny
// sizes; the trivial time steps; refusals; thread counts.
#include <math.h>
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "cpu_engine_case.h"
#include "gpu.h"
#include "test_lattix_cpu_models.h"

using namespace cpu_fixture;

// Each test builds a fixture model, has make_cpu_engine wrap it in an engine and feeds that engine
// seeded random frames. Tests that need pixels go through run_process, which fills an Image; those
// that check which buffer comes back, or that nothing is written, call process directly on
// ncnn::Mat headers laid over their own bytes. One EngineFlags value configures both the engine
// and host_interpolate, so the two sides of a comparison share their settings. The last test runs
// its body in a child process, which reports only through its exit code.
class LattixCpuPath : public ::testing::TestWithParam<CpuEngineCase>
{
};

TEST_P(LattixCpuPath, MatchesTheHostComputation)
{
    const CpuEngineCase& c = GetParam();
    const FixtureModel model = fixture_model(c.generation, ASYMMETRIC);
    EngineFlags flags;
    flags.temporal_tta = c.temporal_tta;
    flags.half_res_flow = c.half_res_flow;
    flags.size_multiple = c.size_multiple;
    flags.cpu_threads = 2;
    std::unique_ptr<Lattix> engine = make_cpu_engine(model, flags);
    ASSERT_TRUE(engine);

    const Image in0 = random_image(c.w, c.h, 1), in1 = random_image(c.w, c.h, 2);
    Image out;
    ASSERT_EQ(run_process(*engine, in0, in1, c.timestep, out), 0);
    const Image expected = host_interpolate(model, flags, in0, in1, c.timestep);
    // A value that falls just either side of a rounding step gives neighbouring bytes, so a
    // difference of one is accepted.
    EXPECT_LE(max_byte_difference(out, expected), 1);
    // not the trivial answer
    EXPECT_GT(max_byte_difference(out, in0), 8);
}

// Rounded up to the size multiple, 37 x 21 becomes 64 x 32 at 32 and 64 x 64 at 64, and 3 x 2
// becomes 128 x 128 at 128, while 64 x 32 already fits. The steps -0.5 and 1.5 lie outside the two
// frames and must still be computed, not refused or clamped.
INSTANTIATE_TEST_SUITE_P(Cases, LattixCpuPath,
                         ::testing::Values(CpuEngineCase{1, false, false, 32, 0.5f, 37, 21},
                                           CpuEngineCase{1, true, false, 32, 0.5f, 37, 21},
                                           CpuEngineCase{1, false, true, 32, 0.5f, 64, 32},
                                           CpuEngineCase{1, true, true, 32, 0.5f, 45, 33},
                                           CpuEngineCase{1, false, false, 32, 0.5f, 1, 1},
                                           CpuEngineCase{2, false, false, 32, 0.5f, 33, 1},
                                           CpuEngineCase{2, true, false, 32, 0.25f, 19, 40},
                                           CpuEngineCase{2, false, true, 32, 0.5f, 100, 60},
                                           CpuEngineCase{2, true, true, 32, 0.5f, 3, 2},
                                           CpuEngineCase{4, false, false, 32, 0.25f, 37, 21},
                                           CpuEngineCase{4, false, false, 64, 0.8f, 37, 21},
                                           CpuEngineCase{4, false, false, 128, 0.5f, 3, 2},
                                           CpuEngineCase{4, true, false, 32, 0.375f, 45, 33},
                                           CpuEngineCase{4, true, false, 64, 0.6f, 1, 1},
                                           CpuEngineCase{4, false, false, 32, -0.5f, 20, 20},
                                           CpuEngineCase{4, true, false, 32, 1.5f, 64, 64}));

// Older generations make the midpoint whatever the time step (bar 0 and 1).
TEST(LattixCpu, OlderGenerationsIgnoreTheTimeStep)
{
    const FixtureModel model = fixture_model(1, ASYMMETRIC);
    std::unique_ptr<Lattix> engine = make_cpu_engine(model, EngineFlags());
    ASSERT_TRUE(engine);
    const Image in0 = random_image(21, 9, 3), in1 = random_image(21, 9, 4);
    Image mid;
    ASSERT_EQ(run_process(*engine, in0, in1, 0.5f, mid), 0);
    // Clamping to 0..1 would turn -1 into 0 and 2 into 1 and hand back an input, which the
    // comparison with the midpoint would catch. NAN equals neither 0 nor 1, so it too must give
    // the midpoint.
    for (float t : {0.25f, 0.75f, -1.f, 2.f, NAN})
    {
        Image out;
        ASSERT_EQ(run_process(*engine, in0, in1, t, out), 0);
        EXPECT_EQ(out.pixels, mid.pixels) << t;
    }
}

// Generation 4 feeds the time step to the network.
TEST(LattixCpu, GenerationFourUsesTheTimeStep)
{
    const FixtureModel model = fixture_model(4, ASYMMETRIC);
    std::unique_ptr<Lattix> engine = make_cpu_engine(model, EngineFlags());
    ASSERT_TRUE(engine);
    const Image in0 = random_image(21, 9, 3), in1 = random_image(21, 9, 4);
    Image a, b;
    ASSERT_EQ(run_process(*engine, in0, in1, 0.25f, a), 0);
    ASSERT_EQ(run_process(*engine, in0, in1, 0.75f, b), 0);
    EXPECT_GT(max_byte_difference(a, b), 0);
}

// Time steps 0 and 1 hand back an input's buffer, on every path.
TEST(LattixCpu, TrivialTimeStepsShareAnInput)
{
    for (int generation : {1, 2, 4})
    {
        for (bool tta : {false, true})
        {
            SCOPED_TRACE(generation);
            EngineFlags flags;
            flags.spatial_tta = tta;
            flags.temporal_tta = tta;
            std::unique_ptr<Lattix> engine = make_cpu_engine(fixture_model(generation, ASYMMETRIC), flags);
            ASSERT_TRUE(engine);
            Image in0 = random_image(5, 4, 5), in1 = random_image(5, 4, 6);
            // The Mat only points at the image's bytes, 3 to a pixel, and does not own them: in0
            // and in1 must outlive every Mat that shares their data.
            ncnn::Mat m0(5, 4, in0.pixels.data(), (size_t)3u, 3);
            ncnn::Mat m1(5, 4, in1.pixels.data(), (size_t)3u, 3);
            // Negative zero equals 0.f but has other bits, so the engine has to recognise the step
            // by value.
            const float zeros[2] = {0.f, -0.f};
            for (float zero : zeros)
            {
                // A new output for each pass: after process the old one already points at m0's
                // bytes, and the check below would pass even if the next call did nothing.
                ncnn::Mat out(5, 4, (size_t)3u, 3);
                ASSERT_EQ(engine->process(m0, m1, zero, out), 0);
                EXPECT_EQ(out.data, m0.data);
            }
            ncnn::Mat out(5, 4, (size_t)3u, 3);
            ASSERT_EQ(engine->process(m0, m1, 1.f, out), 0);
            EXPECT_EQ(out.data, m1.data);
        }
    }
}

// Refusals leave the output untouched.
struct RefusalCase
{
    int generation;
    FixtureKind kind;
    bool spatial_tta;
    bool temporal_tta;
    int in1_w; // the second input's width (the first is 20)
    int out_w; // the output's width
};

static void PrintTo(const RefusalCase& c, std::ostream* os)
{
    // Indexed by c.kind without a range check, so the order must follow FixtureKind and a new kind
    // needs its text here.
    static const char* const kinds[] = {"sound", "equivariant", "no output blob", "output of the wrong size"};
    *os << "generation " << c.generation << " " << kinds[c.kind] << (c.spatial_tta ? " -x" : "")
        << (c.temporal_tta ? " -z" : "") << " widths 20, " << c.in1_w << " -> " << c.out_w;
}

class LattixCpuRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(LattixCpuRefusal, FailsTheFrameAndWritesNothing)
{
    const RefusalCase& c = GetParam();
    EngineFlags flags;
    flags.spatial_tta = c.spatial_tta;
    flags.temporal_tta = c.temporal_tta;
    // The engine must be built even from the faulty models; the refusal is expected from process,
    // not from loading.
    std::unique_ptr<Lattix> engine = make_cpu_engine(fixture_model(c.generation, c.kind), flags);
    ASSERT_TRUE(engine);

    Image in0 = random_image(20, 12, 7), in1 = random_image(c.in1_w, 12, 8);
    std::vector<unsigned char> outbytes((size_t)c.out_w * 12 * 3, 0x5a);
    ncnn::Mat m0(20, 12, in0.pixels.data(), (size_t)3u, 3);
    ncnn::Mat m1(c.in1_w, 12, in1.pixels.data(), (size_t)3u, 3);
    ncnn::Mat out(c.out_w, 12, outbytes.data(), (size_t)3u, 3);
    EXPECT_EQ(engine->process(m0, m1, 0.5f, out), -1);
    // The pointer is checked as well as the bytes, because process can make out refer to another
    // buffer, as it does for time steps 0 and 1.
    EXPECT_EQ(out.data, (void*)outbytes.data());
    EXPECT_EQ(outbytes, std::vector<unsigned char>(outbytes.size(), 0x5a));
}

// The first four cases have a sound model and one width that differs from 20; in the rest the
// widths agree, so the model alone causes the refusal. With an output 19 wide the buffer holds 19
// * 12 * 3 = 684 bytes, and writing a full 20-wide frame of 720 would run past its end.
INSTANTIATE_TEST_SUITE_P(Cases, LattixCpuRefusal,
                         ::testing::Values(RefusalCase{1, ASYMMETRIC, false, false, 21, 20},
                                           RefusalCase{4, ASYMMETRIC, false, false, 19, 20},
                                           RefusalCase{1, ASYMMETRIC, false, false, 20, 19},
                                           RefusalCase{4, ASYMMETRIC, true, true, 20, 21},
                                           RefusalCase{1, NO_FLOW, false, false, 20, 20},
                                           RefusalCase{2, NO_FLOW, true, true, 20, 20},
                                           RefusalCase{4, NO_FLOW, false, false, 20, 20},
                                           RefusalCase{4, NO_FLOW, true, false, 20, 20},
                                           RefusalCase{1, WRONG_SIZE, false, false, 20, 20},
                                           RefusalCase{2, WRONG_SIZE, false, true, 20, 20},
                                           RefusalCase{4, WRONG_SIZE, false, false, 20, 20},
                                           RefusalCase{4, WRONG_SIZE, true, true, 20, 20}));

// The loops and the networks split work over cpu_threads; the bytes must not
// depend on it, nor on two processing threads sharing the engine.
TEST(LattixCpu, ThreadCountsGiveTheSameBytes)
{
    for (int generation : {2, 4})
    {
        SCOPED_TRACE(generation);
        const FixtureModel model = fixture_model(generation, ASYMMETRIC);
        EngineFlags flags;
        flags.spatial_tta = true;
        flags.temporal_tta = true;
        flags.half_res_flow = generation == 2;
        const Image in0 = random_image(45, 37, 9), in1 = random_image(45, 37, 10);

        flags.cpu_threads = 1;
        std::unique_ptr<Lattix> single = make_cpu_engine(model, flags);
        flags.cpu_threads = 4;
        std::unique_ptr<Lattix> several = make_cpu_engine(model, flags);
        ASSERT_TRUE(single && several);

        Image expected;
        ASSERT_EQ(run_process(*single, in0, in1, 0.3f, expected), 0);
        Image out;
        ASSERT_EQ(run_process(*several, in0, in1, 0.3f, out), 0);
        // Exact equality, with no tolerance of one as against the host: a float sum whose order
        // changed with the thread count could fail here.
        EXPECT_EQ(out.pixels, expected.pixels);

        Image a, b;
        // Neither 0 nor the -1 of a refusal, so a result that was never assigned is recognisable.
        int ra = -9, rb = -9;
        // The threads share only the engine and the constant inputs; each has its own output and
        // result. These are captured by reference, so both joins must come before they are read.
        std::thread ta([&] { ra = run_process(*several, in0, in1, 0.3f, a); });
        std::thread tb([&] { rb = run_process(*several, in0, in1, 0.3f, b); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra, 0);
        EXPECT_EQ(rb, 0);
        EXPECT_EQ(a.pixels, expected.pixels);
        EXPECT_EQ(b.pixels, expected.pixels);
    }
}

// The CPU engine creates no GPU object: it runs in a process whose Vulkan
// loader finds no device (a fresh process, started for this test alone).
static void interpolate_without_gpu()
{
    // Has to come before anything starts Vulkan in this process, since the loader looks for its
    // drivers when an instance is created.
    setenv("VK_ICD_FILENAMES", "/nonexistent.json", 1);
    bool ok = true;
    for (int generation : {2, 4})
    {
        const FixtureModel model = fixture_model(generation, ASYMMETRIC);
        EngineFlags flags;
        flags.spatial_tta = true;
        flags.temporal_tta = true;
        flags.half_res_flow = generation == 2;
        std::unique_ptr<Lattix> engine = make_cpu_engine(model, flags);
        const Image in0 = random_image(9, 7, 15), in1 = random_image(9, 7, 16);
        Image out;
        // The order of the conditions matters: engine is tested before it is dereferenced, and out
        // is compared only after a successful run. After one failure ok stays false and later
        // generations are not run.
        ok = ok && engine && run_process(*engine, in0, in1, 0.5f, out) == 0
             && max_byte_difference(out, host_interpolate(model, flags, in0, in1, 0.5f)) <= 1;
    }
    // The count is asked for last, because the query can itself set up ncnn's GPU instance. The
    // function must end in exit: EXPECT_EXIT counts a plain return as a failure.
    exit(ok && ncnn::get_gpu_count() == 0 ? 0 : 1);
}

TEST(LattixCpuDeathTest, RunsWithoutAnyGpu)
{
    // In this style the child starts the test binary afresh instead of continuing from a fork, so
    // it inherits no threads or Vulkan state from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interpolate_without_gpu(), ::testing::ExitedWithCode(0), "");
}
