// The model writer's files, loaded by ncnn and run on the CPU and on the
// Vulkan device, must compute what their layers say: a 3x3 convolution with
// bias (fp32 or fp16 weights) then PixelShuffle, against a plain C++ loop.
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu.h"
#include "mat.h"
#include "model_writer.h"
#include "net.h"

namespace {

const int in_channels = 3;
const int out_channels = 12; // 3 x 2 x 2 for PixelShuffle 2
const int factor = 2;

struct WriterCase
{
    // Becomes both the gtest case name and part of the temporary file name, so it must be unique
    // in the table and hold nothing but letters, digits and underscores.
    const char* name;
    bool fp16_weights;
    bool vulkan;
    int w;
    int h;
};

// Linear congruential generator modulo 2^32, so a seed gives the same values on each run. The seed
// itself is not used as a value: seed 11 steps to 1032213998, whose bits 8 to 23 are 34389, and
// with the range -0.5 to 0.5 the first value is about 0.025.
std::vector<float> seeded_values(size_t n, unsigned int seed, float lo, float hi)
{
    std::vector<float> v(n);
    unsigned int state = seed;
    for (float& x : v)
    {
        state = state * 1664525u + 1013904223u;
        // Sixteen bits fit a float exactly, and dividing by 65535 rather than 65536 makes both lo
        // and hi reachable.
        x = lo + (hi - lo) * (float)((state >> 8) & 0xffff) / 65535.f;
    }
    return v;
}

float round_to_half(float v)
{
    return ncnn::float16_to_float32(ncnn::float32_to_float16(v));
}

// conv 3x3, zero padding 1, bias; then out[p](x*r+j, y*r+i) = c[p*r*r + i*r + j](x, y)
std::vector<float> reference(const std::vector<float>& input, int w, int h,
                             const std::vector<float>& weights, const std::vector<float>& bias)
{
    std::vector<float> conv((size_t)out_channels * w * h);
    for (int oc = 0; oc < out_channels; oc++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
            {
                // The bias enters once per output value, before the 27 products of the kernel.
                float sum = bias[oc];
                for (int ic = 0; ic < in_channels; ic++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++)
                        {
                            const int sx = x + kx - 1;
                            const int sy = y + ky - 1;
                            // Leaving a tap out equals reading a zero from the padding. At the
                            // corner (0, 0) four of the nine taps remain.
                            if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                                continue;
                            // Weights run by output channel, input channel, kernel row, kernel
                            // column: oc 1, ic 2, ky 0, kx 1 is index 46. The network gets the
                            // same array, so the order must match on both sides.
                            sum += weights[((oc * in_channels + ic) * 3 + ky) * 3 + kx] * input[((size_t)ic * h + sy) * w + sx];
                        }
                conv[((size_t)oc * h + y) * w + x] = sum;
            }

    const int outw = w * factor;
    const int outh = h * factor;
    std::vector<float> out((size_t)3 * outw * outh);
    // Four convolution channels fill one 2x2 block of an output plane. Channel 6 is p 1, i 1, j 0:
    // plane 1, odd row, even column.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int i = 0; i < factor; i++)
                    for (int j = 0; j < factor; j++)
                        out[((size_t)p * outh + y * factor + i) * outw + x * factor + j] = conv[((size_t)(p * factor * factor + i * factor + j) * h + y) * w + x];
    return out;
}

class ModelWriter : public ::testing::TestWithParam<WriterCase>
{
};

TEST_P(ModelWriter, NcnnComputesTheWrittenLayers)
{
    const WriterCase& tc = GetParam();
    if (tc.vulkan && ncnn::get_gpu_count() == 0)
        GTEST_SKIP() << "no Vulkan device";

    // Not const, because the fp16 cases round these values in place after the file has been
    // written. The bias stays as it is, since the writer stores it as raw floats.
    std::vector<float> weights = seeded_values((size_t)out_channels * in_channels * 9, 11, -0.5f, 0.5f);
    const std::vector<float> bias = seeded_values(out_channels, 12, -0.2f, 0.2f);
    // The blob names chain the layers, data to c0 to output, and the extractor below asks for the
    // first and last by the same names.
    const std::vector<ModelLayer> layers = {
        input_layer("data"),
        convolution_layer("conv0", "data", "c0", out_channels, in_channels, 3, 1, weights, bias, tc.fp16_weights),
        pixel_shuffle_layer("ps", "c0", "output", factor),
    };

    // The process id keeps parallel test processes from overwriting each other's files.
    const std::string base = ::testing::TempDir() + "model_writer_" + tc.name + "_" + std::to_string(getpid());
    ASSERT_TRUE(write_model(layers, base + ".param", base + ".bin"));

    // what ncnn reads back is stored in halves for fp16 weights
    if (tc.fp16_weights)
        std::transform(weights.begin(), weights.end(), weights.begin(), round_to_half);

    ncnn::Net net;
    // The options and the device have to be set before loading, because ncnn creates the layers'
    // pipelines while it loads.
    net.opt.use_vulkan_compute = tc.vulkan;
    if (tc.vulkan)
        net.set_vulkan_device(ncnn::get_default_gpu_index());
    ASSERT_EQ(net.load_param((base + ".param").c_str()), 0);
    ASSERT_EQ(net.load_model((base + ".bin").c_str()), 0);
    // Both loads have read what they need by now, so the files can go before inference.
    remove((base + ".param").c_str());
    remove((base + ".bin").c_str());

    const std::vector<float> input = seeded_values((size_t)in_channels * tc.w * tc.h, 13, 0.f, 1.f);
    ncnn::Mat in(tc.w, tc.h, in_channels);
    // Copied channel by channel because ncnn aligns each channel to 16 bytes: 13 x 7 is 91 floats,
    // but the next channel starts at float 92.
    for (int c = 0; c < in_channels; c++)
        std::copy(input.begin() + (size_t)c * tc.w * tc.h, input.begin() + (size_t)(c + 1) * tc.w * tc.h, in.channel(c).row(0));

    ncnn::Mat out;
    {
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("data", in), 0);
        ASSERT_EQ(ex.extract("output", out), 0);
    }
    // The shape is asserted first, since the loops below index expected with the sizes of out.
    ASSERT_EQ(out.w, tc.w * factor);
    ASSERT_EQ(out.h, tc.h * factor);
    ASSERT_EQ(out.c, 3);

    const std::vector<float> expected = reference(input, tc.w, tc.h, weights, bias);
    // the GPU keeps activations in fp16 storage on this device
    const float tolerance = tc.vulkan ? 1e-2f : 1e-5f;
    float worst = 0.f;
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < out.h; y++)
            for (int x = 0; x < out.w; x++)
                worst = std::max(worst, fabsf(out.channel(p).row(y)[x] - expected[((size_t)p * out.h + y) * out.w + x]));
    EXPECT_LE(worst, tolerance);
}

// With a height of 1, the top and bottom kernel rows fall entirely into the padding, so the 5x1
// case tests the border handling alone in that direction.
const WriterCase writer_cases[] = {
    {"cpu_fp32", false, false, 13, 7},
    {"cpu_fp16", true, false, 13, 7},
    {"gpu_fp32", false, true, 13, 7},
    {"gpu_fp16", true, true, 5, 1},
};

std::string writer_case_name(const ::testing::TestParamInfo<WriterCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tools, ModelWriter, ::testing::ValuesIn(writer_cases), writer_case_name);

TEST(ModelWriterText, CountsEachBlobOnce)
{
    const std::vector<ModelLayer> layers = {
        input_layer("in0"),
        input_layer("in1"),
        ModelLayer{"BinaryOp", "add", {"in0", "in1"}, {"sum"}, "0=0", {}},
        ModelLayer{"BinaryOp", "mul2", {"sum"}, {"out0"}, "0=2 1=1 2=2.0", {}},
    };
    // The second line holds the layer count and the blob count. Blob names appear seven times in
    // the layers, as inputs or outputs, but in0, in1, sum and out0 are four distinct blobs.
    EXPECT_EQ(model_param_text(layers),
              "7767517\n4 4\n"
              "Input in0 0 1 in0\n"
              "Input in1 0 1 in1\n"
              "BinaryOp add 2 1 in0 in1 sum 0=0\n"
              "BinaryOp mul2 1 1 sum out0 0=2 1=1 2=2.0\n");
    EXPECT_TRUE(model_bin_bytes(layers).empty());
}

TEST(ModelWriterBin, TagsAndPadsWeightBlobs)
{
    // 3 halves: tag, 6 bytes, 2 bytes of padding; then a raw float
    const std::vector<ModelLayer> layers = {
        convolution_layer("c", "a", "b", 1, 3, 1, 0, {1.f, -2.f, 0.5f}, {0.25f}, true),
    };
    const std::vector<unsigned char> bin = model_bin_bytes(layers);
    // Six bytes of halves are padded to eight, so the float that follows starts at offset 12, a
    // multiple of four. The bias carries no tag of its own.
    ASSERT_EQ(bin.size(), 4u + 8u + 4u);
    const unsigned char tag[4] = {0x47, 0x6b, 0x30, 0x01};
    EXPECT_TRUE(std::equal(tag, tag + 4, bin.begin()));
    unsigned short half;
    memcpy(&half, &bin[4 + 2], 2);
    // Exact comparison works because -2 has an exact half representation.
    EXPECT_EQ(ncnn::float16_to_float32(half), -2.f);
    EXPECT_EQ(bin[10], 0);
    EXPECT_EQ(bin[11], 0);
    float b;
    memcpy(&b, &bin[12], 4);
    EXPECT_EQ(b, 0.25f);
}

} // namespace
