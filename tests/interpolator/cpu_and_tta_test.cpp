// lattix end to end on the CPU entry (-g -1) in all three modes, with a GPU
// entry and the CPU entry together, and with spatial TTA (-x) on both: the
// outputs against the host reference of the fixture models.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattix_scratch_test.h"
#include "model_writer.h"
#include "test_lattix_cpu_models.h"

namespace {

// The CPU computes in fp32 as the reference does; the GPU keeps tensors in
// half precision.
const int CPU_TOLERANCE = 1;
const int GPU_TOLERANCE = 3;

const int W = 40, H = 24;

// Nine significant digits identify a float uniquely, so the program can parse back the very value
// the reference is computed with: 0.3f goes out as 0.300000012.
std::string step_text(float t)
{
    char text[32];
    snprintf(text, sizeof(text), "%.9g", t);
    return text;
}

// One output of directory mode: the pair (k, k + 1) and the time step, as
// the program samples n outputs over count files.
struct Sample
{
    int k;
    float t;
};

// The position is computed in double, then rounded to float before it is split, so the time step
// carries that float's rounding. For i = 4 of 6 outputs over 4 files, 4 * 4/6 = 2.667 gives the
// pair (2, 3) at 0.667. There must be at least two files, or the last branch yields a negative k.
Sample directory_sample(int i, int count, int n)
{
    const double step = (double)count / n;
    const float fx = (float)(i * step);
    Sample s = {(int)floorf(fx), 0.f};
    s.t = fx - (float)s.k;
    // The last file has no successor, so positions on or after it become the end of the last pair.
    // With 4 files and 6 outputs, i = 5 lands on 3.33 and becomes k = 2, t = 1, which keeps
    // frames[k + 1] in range for the caller.
    if (s.k >= count - 1)
    {
        s.k = count - 2;
        s.t = 1.f;
    }
    return s;
}

class LattixCpuEntry : public LattixScratchTest
{
protected:
    void write_model(const std::string& modeldir, int generation)
    {
        // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test
        // runs on.
        ASSERT_TRUE(write_lattix_fixture(dir.path(modeldir), generation));
    }

    Frame reference(int generation, const Frame& a, const Frame& b, float t)
    {
        return lattix_reference({generation, false, false, 32}, a, b, t);
    }

    void expect_near(const std::string& name, const Frame& want, int tolerance)
    {
        const Frame got = read_frame(name);
        // Both sizes must match before the bytes are compared. A mismatch ends only this call, so
        // a loop over several outputs still checks the others.
        ASSERT_EQ(got.w, want.w) << name;
        ASSERT_EQ(got.h, want.h) << name;
        EXPECT_LE(max_byte_difference(got, want), tolerance) << name;
    }

    // count frames written as in/<i>.png into fresh in/ and out/.
    std::vector<Frame> write_input_frames(int count, int first_seed)
    {
        dir.mkdir("in");
        dir.mkdir("out");
        std::vector<Frame> frames;
        for (int i = 0; i < count; i++)
        {
            // Consecutive seeds give each frame its own content, so an output made from the wrong
            // pair can be told apart. Names such as 0.png sort alike as text and as numbers only
            // up to ten files, since 10.png sorts before 2.png.
            frames.push_back(random_frame(W, H, first_seed + i));
            // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
            // function that returns a value.
            EXPECT_TRUE(write_frame_png("in/" + std::to_string(i) + ".png", frames.back()));
        }
        return frames;
    }

    // Directory mode over frames with -n n and the extra arguments; every
    // output against the reference of its pair and time step.
    void run_directory(int generation, const std::string& modeldir, const std::vector<Frame>& frames, int n,
                       const std::vector<std::string>& extra, int tolerance)
    {
        std::vector<std::string> args = {"-i", "in", "-o", "out", "-n", std::to_string(n), "-m", modeldir};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = run_lattix(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{});

        std::vector<std::string> names = dir.entries("out");
        // Sorted so that the comparison at the end does not depend on the listing order. The
        // wanted names are zero-padded to eight digits and thus already ascending.
        std::sort(names.begin(), names.end());
        std::vector<std::string> want_names;
        for (int i = 0; i < n; i++)
        {
            char name[32];
            // Output files count from 1 while samples count from 0: sample 0 is 00000001.png.
            snprintf(name, sizeof(name), "%08d.png", i + 1);
            want_names.push_back(name);
            const Sample s = directory_sample(i, (int)frames.size(), n);
            const Frame want = reference(generation, frames[s.k], frames[s.k + 1], s.t);
            // At time step 0 or 1 the output must equal the reference exactly, on a GPU as well;
            // the tolerance applies only to blends in between.
            expect_near(std::string("out/") + name, want, s.t == 0.f || s.t == 1.f ? 0 : tolerance);
        }
        // Comparing the whole list also catches surplus files, which the loop over the expected
        // names would not notice.
        EXPECT_EQ(names, want_names);
    }
};

struct TwoImageCase
{
    const char* name;
    const char* modeldir; // its name picks the generation
    // Must agree with modeldir: this number picks the fixture and the reference, while the program
    // is given only the directory.
    int generation;
    float timestep;
};

// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const TwoImageCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class LattixCpuTwoImages : public LattixCpuEntry, public testing::WithParamInterface<TwoImageCase>
{
};

TEST_P(LattixCpuTwoImages, OutputIsTheFixtureReference)
{
    const TwoImageCase& c = GetParam();
    write_model(c.modeldir, c.generation);
    const Frame a = random_frame(W, H, 1), b = random_frame(W, H, 2);
    ASSERT_TRUE(write_frame_png("a.png", a));
    ASSERT_TRUE(write_frame_png("b.png", b));

    // the processing count of the CPU entry becomes its engine's threads
    const RunResult r = run_lattix({"-0", "a.png", "-1", "b.png", "-o", "out.png", "-m", c.modeldir, "-s",
                                    step_text(c.timestep), "-g", "-1", "-j", "1:3:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});
    expect_near("out.png", reference(c.generation, a, b, c.timestep), CPU_TOLERANCE);
}

INSTANTIATE_TEST_SUITE_P(Lattix, LattixCpuTwoImages, testing::Values(
    TwoImageCase{"Generation1", "lattix-fixture", 1, 0.5f},
    TwoImageCase{"Generation2", "lattix-v2-fixture", 2, 0.5f},
    TwoImageCase{"Generation4", "lattix-v4-fixture", 4, 0.3f}),
    [](const testing::TestParamInfo<TwoImageCase>& info) { return std::string(info.param.name); });

// 4 files, -n 6: (0,1) 0, (0,1) 2/3, (1,2) 1/3, (2,3) 0, (2,3) 2/3, (2,3) 1.
TEST_F(LattixCpuEntry, DirectoryOnTheCpu)
{
    write_model("lattix-v4-fixture", 4);
    const std::vector<Frame> frames = write_input_frames(4, 10);
    run_directory(4, "lattix-v4-fixture", frames, 6, {"-g", "-1", "-j", "2:2:2"}, CPU_TOLERANCE);
}

// A GPU entry and the CPU entry share the jobs; either may make any output.
TEST_F(LattixCpuEntry, DirectoryOnAGpuAndTheCpu)
{
    write_model("lattix-v4-fixture", 4);
    const std::vector<Frame> frames = write_input_frames(4, 20);
    // Which entry made an output is not known here, so every blended one gets the wider GPU bound.
    // Seven outputs over 4 files step by 4/7, so only the first (t = 0) and the last (clamped to t
    // = 1) must be exact.
    run_directory(4, "lattix-v4-fixture", frames, 7, {"-g", "0,-1", "-j", "2:2,2:2"}, GPU_TOLERANCE);
}

TEST_F(LattixCpuEntry, StreamOnTheCpu)
{
    write_model("lattix-v4-fixture", 4);
    std::vector<Frame> frames;
    std::string input;
    for (int i = 0; i < 4; i++)
    {
        frames.push_back(random_frame(W, H, 30 + i));
        // Raw pixels back to back with nothing between frames, which is why the command line has
        // to give the width and height.
        input.append(frames.back().pixels.begin(), frames.back().pixels.end());
    }
    const std::string table = "0 0.25\n1 0.5\n1 0.8\n2 0\n2 0.6\n-1 0.5\n";
    // The same six rows as the text above, in the same order; change both together.
    const Sample rows[] = {{0, 0.25f}, {1, 0.5f}, {1, 0.8f}, {2, 0.f}, {2, 0.6f}, {-1, 0.5f}};
    const size_t count = sizeof(rows) / sizeof(rows[0]);
    dir.write("rows.txt", std::vector<unsigned char>(table.begin(), table.end()));

    RunOptions options;
    options.stdin_data = input;
    const RunResult r = run_lattix({"-i", "pipe", "-o", "pipe", "-W", std::to_string(W), "-H", std::to_string(H),
                                    "-T", "rows.txt", "-m", "lattix-v4-fixture", "-g", "-1", "-j", "1:2:1"},
                                   options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t j = 1; j <= count; j++)
        lines.push_back("frame=" + std::to_string(j));
    EXPECT_EQ(messages(r.err), lines);

    const size_t frame_bytes = (size_t)W * H * 3;
    // Fatal, because the loop below slices the output by offset and would run past the end of a
    // shorter one. Six frames of 40 * 24 * 3 = 2880 bytes make 17280.
    ASSERT_EQ(r.out.size(), count * frame_bytes);
    for (size_t j = 0; j < count; j++)
    {
        const Frame got = {W, H, std::vector<unsigned char>(r.out.begin() + j * frame_bytes,
                                                             r.out.begin() + (j + 1) * frame_bytes)};
        // A pair of -1 blends the last input frame into the first, so the final row expects frames
        // 3 and 0. Other rows need k + 1 to be a valid frame, hence at most 2 here.
        const Frame& a = rows[j].k >= 0 ? frames[rows[j].k] : frames.back();
        const Frame& b = rows[j].k >= 0 ? frames[rows[j].k + 1] : frames.front();
        const int tolerance = rows[j].t == 0.f ? 0 : CPU_TOLERANCE;
        EXPECT_LE(max_byte_difference(got, reference(4, a, b, rows[j].t)), tolerance) << "row " << j;
    }
}

// ---- spatial TTA ----

// The asymmetric models of the CPU engine's tests: each of the eight
// variants sees a different network, so -x makes a frame of its own, and
// the host algebra of the variants says which.
struct TtaCase
{
    const char* name;
    const char* modeldir;
    int generation;
    float timestep;
};

void PrintTo(const TtaCase& c, std::ostream* os)
{
    *os << c.name;
}

class LattixSpatialTta : public LattixScratchTest, public testing::WithParamInterface<TtaCase>
{
protected:
    cpu_fixture::Image run_tta(const char* gpu)
    {
        const TtaCase& c = GetParam();
        // The name includes the entry, giving out-1.png and out0.png, so one run's result can
        // never be read as the other's.
        const std::string out = std::string("out") + gpu + ".png";
        const RunResult r = run_lattix({"-0", "a.png", "-1", "b.png", "-o", out, "-m", c.modeldir, "-s",
                                        step_text(c.timestep), "-x", "-g", gpu});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{});
        const Frame frame = read_frame(out);
        cpu_fixture::Image image;
        image.w = frame.w;
        image.h = frame.h;
        image.pixels = frame.pixels;
        return image;
    }
};

TEST_P(LattixSpatialTta, GpuAndCpuMakeTheVariantsMean)
{
    const TtaCase& c = GetParam();
    const cpu_fixture::FixtureModel model = cpu_fixture::fixture_model(c.generation, cpu_fixture::ASYMMETRIC);
    const std::string modeldir = dir.path(c.modeldir);
    dir.mkdir(c.modeldir);
    // This is the free function taking a network and two paths. The fixture does not derive from
    // LattixCpuEntry, whose member of the same name would hide it.
    ASSERT_TRUE(write_model(model.flownet, modeldir + "/flownet.param", modeldir + "/flownet.bin"));
    // The generation 4 fixture is written as a flownet alone; the others also need the context and
    // fusion networks.
    if (c.generation != 4)
    {
        ASSERT_TRUE(write_model(model.contextnet, modeldir + "/contextnet.param", modeldir + "/contextnet.bin"));
        ASSERT_TRUE(write_model(model.fusionnet, modeldir + "/fusionnet.param", modeldir + "/fusionnet.bin"));
    }
    const cpu_fixture::Image a = cpu_fixture::random_image(W, H, 41), b = cpu_fixture::random_image(W, H, 42);
    ASSERT_TRUE(write_frame_png("a.png", Frame{a.w, a.h, a.pixels}));
    ASSERT_TRUE(write_frame_png("b.png", Frame{b.w, b.h, b.pixels}));

    cpu_fixture::EngineFlags flags;
    flags.spatial_tta = true;
    const cpu_fixture::Image want = cpu_fixture::host_interpolate(model, flags, a, b, c.timestep);
    flags.spatial_tta = false;
    const cpu_fixture::Image plain = cpu_fixture::host_interpolate(model, flags, a, b, c.timestep);
    // Guards against a test that proves nothing. If -x were ignored, an output within 3 of the
    // plain frame would still be more than 3 from the wanted one at the byte where the two differ
    // by more than 6, so the checks below would fail.
    ASSERT_GT(cpu_fixture::max_byte_difference(want, plain), 2 * GPU_TOLERANCE);

    const cpu_fixture::Image cpu = run_tta("-1");
    const cpu_fixture::Image gpu = run_tta("0");
    EXPECT_LE(cpu_fixture::max_byte_difference(cpu, want), CPU_TOLERANCE);
    EXPECT_LE(cpu_fixture::max_byte_difference(gpu, want), GPU_TOLERANCE);
    // Tighter than the two checks above imply, since they alone would allow the outputs to be 1 +
    // 3 = 4 apart.
    EXPECT_LE(cpu_fixture::max_byte_difference(gpu, cpu), GPU_TOLERANCE);
}

// The two generations cover both branches of the model setup, with and without the context and
// fusion networks.
INSTANTIATE_TEST_SUITE_P(Lattix, LattixSpatialTta, testing::Values(
    TtaCase{"Generation1", "lattix-asymmetric", 1, 0.5f},
    TtaCase{"Generation4", "lattix-v4-asymmetric", 4, 0.35f}),
    [](const testing::TestParamInfo<TtaCase>& info) { return std::string(info.param.name); });

} // namespace
