// The bundled example models: they are what our generator writes, they
// interpolate bicubically (A = -0.75) as computed here by the textbook
// formula, and orvex runs them on the GPU.
#include <gtest/gtest.h>

#include <math.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "net.h"
#include "run_process.h"

// Weight of an input pixel at signed distance x from the sample point. The four taps around a
// point sum to 1: distances 1.75, 0.75, 0.25 and 1.25 give about -0.035, 0.262, 0.879 and -0.105.
// The negative outer weights let a result overshoot the input's range.
static double cubic(double x)
{
    const double A = -0.75;
    x = fabs(x);
    if (x < 1)
        return (A + 2) * x * x * x - (A + 3) * x * x + 1;
    if (x < 2)
        return A * x * x * x - 5 * A * x * x + 8 * A * x - 4 * A;
    return 0;
}

// Bicubic value of plane at output pixel (ox, oy) of scale s, or NAN when a
// tap falls outside the plane (edge handling is not the model's business).
static double bicubic_at(const std::vector<double>& plane, int w, int h, int s, int ox, int oy)
{
    // Pixel centres are aligned, hence the half-pixel shifts: at scale 2, output column 4 samples
    // input position 4.5 / 2 - 0.5 = 1.75, so x0 is 1 and the taps are columns 0 to 3.
    const double sx = (ox + 0.5) / s - 0.5, sy = (oy + 0.5) / s - 0.5;
    const int x0 = (int)floor(sx), y0 = (int)floor(sy);
    if (x0 - 1 < 0 || y0 - 1 < 0 || x0 + 2 >= w || y0 + 2 >= h)
        return NAN;
    double v = 0;
    for (int j = -1; j <= 2; j++)
        for (int i = -1; i <= 2; i++)
            v += cubic(sx - (x0 + i)) * cubic(sy - (y0 + j)) * plane[(size_t)(y0 + j) * w + x0 + i];
    return v;
}

// The parameter is the scale, which also picks the model by its file name.
class OrvexExampleModel : public testing::TestWithParam<int>
{
protected:
    std::string stem() const
    {
        return std::string(ORVEX_SOURCE_DIR) + "/models/bicubic-x" + std::to_string(GetParam());
    }
};

TEST_P(OrvexExampleModel, CommittedFilesAreWhatTheGeneratorWrites)
{
    const std::string dir = make_temp_dir("models");
    ASSERT_EQ(system(("'" + std::string(MAKE_EXAMPLE_MODELS_PATH) + "' " + dir).c_str()), 0);
    const std::string name = "/bicubic-x" + std::to_string(GetParam());
    for (const char* ext : {".param", ".bin"})
    {
        const std::string committed = read_file(stem() + ext);
        // Two empty strings would compare equal below, so the committed file must have content.
        EXPECT_FALSE(committed.empty()) << ext;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole binary files.
        EXPECT_TRUE(read_file(dir + name + ext) == committed) << ext;
    }
    remove_tree(dir);
}

TEST_P(OrvexExampleModel, InterpolatesBicubicallyOnTheCpu)
{
    // Unequal sides, so that swapped axes show up.
    const int s = GetParam(), w = 13, h = 11;

    ncnn::Net net;
    // Set before loading, since ncnn prepares the layers according to these options.
    net.opt.use_vulkan_compute = false;
    ASSERT_EQ(net.load_param((stem() + ".param").c_str()), 0);
    ASSERT_EQ(net.load_model((stem() + ".bin").c_str()), 0);

    ncnn::Mat in(w, h, 3);
    std::vector<std::vector<double>> planes(3, std::vector<double>((size_t)w * h));
    for (int c = 0; c < 3; c++)
    {
        for (int i = 0; i < w * h; i++)
        {
            // Neighbouring values jump within 0 to 1 (i = 3, c = 0 gives 14 / 96), and each
            // channel is shifted, so mixed-up pixels or channels are noticed.
            const double v = ((i * 37 + c * 101) % 97) / 96.0;
            in.channel(c)[i] = (float)v;
            planes[c][i] = v;
        }
    }

    ncnn::Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", in), 0);
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("output", out), 0);
    ASSERT_EQ(out.w, w * s);
    ASSERT_EQ(out.h, h * s);
    ASSERT_EQ(out.c, 3);

    int checked = 0;
    for (int c = 0; c < 3; c++)
    {
        for (int y = 0; y < h * s; y++)
        {
            for (int x = 0; x < w * s; x++)
            {
                const double want = bicubic_at(planes[c], w, h, s, x, y);
                if (isnan(want))
                    continue;
                ASSERT_NEAR(out.channel(c).row(y)[x], want, 1e-4) << "c " << c << " x " << x << " y " << y;
                checked++;
            }
        }
    }
    // Guards against a loop that skips everything as NAN. At scale 2, columns 3 to 22 and rows 3
    // to 18 have all their taps, so 3 * 20 * 16 = 960 values are checked against a floor of 572.
    EXPECT_GT(checked, w * h * s * s); // most of the image, not a corner
}

TEST_P(OrvexExampleModel, UpscalesAnImageWithOrvex)
{
    const int s = GetParam();
    const std::string dir = make_temp_dir("example");
    const Image in = make_pattern(24, 16, 3, 3);
    ASSERT_TRUE(write_png(dir + "/in.png", in));

    RunOptions options;
    options.cwd = dir;
    options.env.push_back(LAVAPIPE_ENV);
    const std::vector<std::string> argv = {ORVEX_PATH, "-i", "in.png", "-o", "out.png", "-m", std::string(ORVEX_SOURCE_DIR) + "/models",
                                           "-n", "bicubic-x" + std::to_string(s), "-s", std::to_string(s)};
    RunResult r = run_process(argv, options);
    ASSERT_EQ(r.status, 0) << r.err;

    const Image out = read_image(dir + "/out.png");
    ASSERT_EQ(out.w, in.w * s);
    ASSERT_EQ(out.h, in.h * s);
    ASSERT_EQ(out.c, 3);

    for (int c = 0; c < 3; c++)
    {
        std::vector<double> plane((size_t)in.w * in.h);
        // Image pixels are interleaved, while bicubic_at takes one channel as a plane.
        for (size_t i = 0; i < plane.size(); i++)
            plane[i] = in.px[i * 3 + c];
        for (int y = 0; y < out.h; y++)
        {
            for (int x = 0; x < out.w; x++)
            {
                const double v = bicubic_at(plane, in.w, in.h, s, x, y);
                if (isnan(v))
                    continue;
                // Rounds to nearest and clamps overshoot before the cast: 254.7 becomes 255, -3
                // becomes 0.
                const int want = v + 0.5 < 0 ? 0 : v + 0.5 > 255 ? 255 : (int)(v + 0.5);
                // half-precision storage on the GPU
                ASSERT_NEAR(out.px[((size_t)y * out.w + x) * 3 + c], want, 2) << "c " << c << " x " << x << " y " << y;
            }
        }
    }
    remove_tree(dir);
}

// The generator names the instances x2 and x4 in test output.
INSTANTIATE_TEST_SUITE_P(Scales, OrvexExampleModel, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int>& info) { return "x" + std::to_string(info.param); });
