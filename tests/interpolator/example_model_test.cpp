// The bundled example of lattix: the committed model and frames are what our
// generator writes, and lattix runs the model through the real engine to
// the even blend of the two frames.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattix_scratch_test.h"

namespace {

const std::string MODEL_DIR = std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend";
const std::string FRAME0 = std::string(LATTIX_SOURCE_DIR) + "/examples/frame0.png";
const std::string FRAME1 = std::string(LATTIX_SOURCE_DIR) + "/examples/frame1.png";

class LattixExample : public LattixScratchTest
{
};

TEST_F(LattixExample, CommittedFilesAreWhatTheGeneratorWrites)
{
    const std::string command = "'" + std::string(MAKE_LATTIX_EXAMPLE_PATH) + "' '" + dir.path("model") + "' '"
                                + dir.path("frame0.png") + "' '" + dir.path("frame1.png") + "'";
    dir.mkdir("model");
    ASSERT_EQ(system(command.c_str()), 0);
    for (const char* name : {"flownet.param", "flownet.bin"})
    {
        const std::string committed = read_file(MODEL_DIR + "/" + name);
        EXPECT_FALSE(committed.empty()) << name;
        EXPECT_TRUE(read_file(dir.path("model/") + name) == committed) << name;
    }
    EXPECT_TRUE(read_file(dir.path("frame0.png")) == read_file(FRAME0));
    EXPECT_TRUE(read_file(dir.path("frame1.png")) == read_file(FRAME1));
}

class LattixExampleRun : public LattixScratchTest, public testing::WithParamInterface<std::vector<std::string>>
{
};

TEST_P(LattixExampleRun, RunsToTheEvenBlendOfTheFrames)
{
    std::vector<std::string> args = {"-0", FRAME0, "-1", FRAME1, "-o", "mid.png", "-m", MODEL_DIR, "-s", "0.3"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    const RunResult r = run_lattix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});

    int w0, h0, c0, w1, h1, c1;
    unsigned char* a = decode_image_file(wide_from_bytes(FRAME0), &w0, &h0, &c0, false);
    unsigned char* b = decode_image_file(wide_from_bytes(FRAME1), &w1, &h1, &c1, false);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(w0, w1);
    ASSERT_EQ(h0, h1);

    const Frame got = read_frame("mid.png");
    ASSERT_EQ(got.w, w0);
    ASSERT_EQ(got.h, h0);
    // zero flow warps each frame onto itself; the blend is even whatever
    // the time step; half-precision tensors on the GPU cost a step or two
    int worst = 0;
    for (size_t i = 0; i < got.pixels.size(); i++)
    {
        const double want = (a[i] + b[i]) / 2.0;
        worst = std::max(worst, (int)std::abs(got.pixels[i] - want + 0.0));
    }
    EXPECT_LE(worst, 2);
    free(a);
    free(b);
}

// its flow stages let the spatial and temporal TTA paths run it too
INSTANTIATE_TEST_SUITE_P(Lattix, LattixExampleRun,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-x"},
                                         std::vector<std::string>{"-z"}, std::vector<std::string>{"-x", "-z"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             std::string name = "Plain";
                             for (const std::string& flag : info.param)
                                 name += flag == "-x" ? "SpatialTta" : "TemporalTta";
                             return name;
                         });

} // namespace
