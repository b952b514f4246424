// The CPU engine keeps a call's working memory for the next call of the
// frame size: a call on kept memory, on memory of another frame size, or
// after its size came back, gives the bytes a call of a fresh engine gives.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix.h"
#include "lattix_fixtures.h"
#include "unicode.h"

struct ReuseCase
{
    const char* name;
    int generation;
    bool spatial_tta;
    bool temporal_tta;
};

static void PrintTo(const ReuseCase& c, std::ostream* os)
{
    *os << c.name;
}

static std::unique_ptr<Lattix> load_cpu_engine(const ReuseCase& c)
{
    std::unique_ptr<Lattix> engine(
        new Lattix(-1, c.spatial_tta, c.temporal_tta, false, 2, c.generation == 2, c.generation == 4, 32));
    EXPECT_EQ(engine->load(wide_from_bytes(lattix_fixture_directory(c.generation))), 0);
    return engine;
}

class LattixCpuReuse : public ::testing::TestWithParam<ReuseCase>
{
};

TEST_P(LattixCpuReuse, CallsOnKeptMemoryMatchAFreshEngine)
{
    const ReuseCase& c = GetParam();
    const std::unique_ptr<Lattix> engine = load_cpu_engine(c);

    // sizes in the order of the calls: the same size twice, another one,
    // the first again; new frames every call. Large enough for blocks that
    // the allocator keeps (from 64 KiB on).
    const int sizes[][2] = {{150, 100}, {150, 100}, {100, 170}, {150, 100}};
    for (int i = 0; i < 4; i++)
    {
        const int w = sizes[i][0];
        const int h = sizes[i][1];
        const Frame in0 = random_frame(w, h, 10u + 2 * i);
        const Frame in1 = random_frame(w, h, 11u + 2 * i);
        Frame out;
        ASSERT_EQ(run_lattix(*engine, in0, in1, 0.5f, out), 0) << "call " << i;

        const std::unique_ptr<Lattix> fresh = load_cpu_engine(c);
        Frame expected;
        ASSERT_EQ(run_lattix(*fresh, in0, in1, 0.5f, expected), 0) << "call " << i;
        EXPECT_EQ(max_byte_difference(out, expected), 0) << "call " << i << ", " << w << " x " << h;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lattix, LattixCpuReuse,
    ::testing::Values(ReuseCase{"gen1", 1, false, false}, ReuseCase{"gen2_xz", 2, true, true},
                      ReuseCase{"gen4", 4, false, false}, ReuseCase{"gen4_xz", 4, true, true}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });
