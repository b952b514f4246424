// The engine's own compute programs, each run on the GPU in every storage form
// and compared with a plain C++ computation of what it must write: every
// element of every bound tensor is checked, the padding between planes too.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lattix_programs.h"
#include "program_runner.h"

// Failures name the form instead of dumping its bytes.
static void PrintTo(const StorageForm& form, std::ostream* os)
{
    *os << form.name;
}

namespace {

const StorageForm kForms[] = {
    {"fp16_bytes", true, true, true}, // the usual form on a GPU with 16- and 8-bit storage
    {"fp16_floats", true, true, false},
    {"fp32_bytes", false, false, true},
    {"fp32_floats", false, false, false},
    {"packed_floats", false, true, false}, // no 16-bit storage, packing left on
};

// The forms in which pre- and post-processing read and write the frame's bytes.
const StorageForm kByteForms[] = {kForms[0], kForms[2]};

struct Program
{
    const char* name;
    const char* text;
    const size_t* size;
    int local_z;
};

#define PROGRAM(name, local_z) \
    Program { #name, lattix_##name##_comp_data, &lattix_##name##_comp_data_size, local_z }

// A value no program writes, in every element a program must leave alone.
const float kUntouched = 7.f;
const unsigned char kUntouchedByte = 0xab;

std::unique_ptr<ProgramRunner> make_runner(const Program& program, const ncnn::Option& opt, bool with_bgr, int bgr)
{
    std::vector<ncnn::vk_specialization_type> specializations;
    if (with_bgr)
    {
        specializations.resize(1);
        specializations[0].i = bgr;
    }
    return std::unique_ptr<ProgramRunner>(
        new ProgramRunner(program.text, *program.size, opt, program.local_z, specializations));
}

std::vector<ncnn::vk_constant_type> ints(std::initializer_list<int> values)
{
    std::vector<ncnn::vk_constant_type> constants;
    for (int v : values)
        constants.push_back(int_constant(v));
    return constants;
}

// Fixed sequence of pseudo-random numbers, the same on every machine.
struct Random
{
    uint32_t state;

    explicit Random(uint32_t seed)
        : state(seed)
    {
    }

    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }

    float uniform(float lo, float hi)
    {
        return lo + (hi - lo) * (float)(next() & 0xffffff) / 16777216.f;
    }
};

// Half precision where the form stores halves; 32-bit otherwise, with room for
// a few roundings of sums of values up to 8.
void expect_close(float expected, float got, const ncnn::Option& opt, const std::string& where)
{
    float relative = sfp_size(opt) == 2 ? 1.f / 1024 : 1.f / (1 << 20);
    float tolerance = fabsf(expected) * relative + 1e-5f;
    if (fabsf(expected - got) > tolerance)
        ADD_FAILURE() << where << ": expected " << expected << ", got " << got;
}

// Index of the frame's column x, row y in spatial TTA variant k; W x H is the
// size of variant 0 (variants 4 to 7 are H wide and W high).
int variant_index(int k, int x, int y, int W, int H)
{
    switch (k)
    {
    case 0: return y * W + x;
    case 1: return y * W + (W - 1 - x);
    case 2: return (H - 1 - y) * W + (W - 1 - x);
    case 3: return (H - 1 - y) * W + x;
    case 4: return x * H + y;
    case 5: return x * H + (H - 1 - y);
    case 6: return (W - 1 - x) * H + (H - 1 - y);
    default: return (W - 1 - x) * H + y;
    }
}

// The frame's flow (fx, fy) as variant k holds it in its channels 0 and 1.
void orient(int k, float fx, float fy, float& c0, float& c1)
{
    const float table[8][2] = {{fx, fy}, {-fx, fy}, {-fx, -fy}, {fx, -fy}, {fy, fx}, {-fy, fx}, {-fy, -fx}, {fy, -fx}};
    c0 = table[k][0];
    c1 = table[k][1];
}

// Every sfp element of actual against expected (same shape).
void expect_tensor(const ncnn::Mat& expected, const ncnn::Mat& actual, const ncnn::Option& opt, const std::string& name)
{
    size_t count = expected.total() * expected.elempack;
    for (size_t i = 0; i < count; i++)
        expect_close(sfp_get(expected, i), sfp_get(actual, i), opt, name + "[" + std::to_string(i) + "]");
}

std::vector<unsigned char> random_pixels(int w, int h, uint32_t seed)
{
    Random random(seed);
    std::vector<unsigned char> pixels((size_t)w * h * 3);
    for (unsigned char& b : pixels)
        b = (unsigned char)(random.next() & 0xff);
    return pixels;
}

// The frame as the data path uploads it: its own bytes with 8-bit storage,
// else planes R, G, B of floats 0..255 made on the host.
ncnn::Mat host_frame(const std::vector<unsigned char>& pixels, int w, int h, const ncnn::Option& opt)
{
    if (!opt.use_int8_storage)
        return ncnn::Mat::from_pixels(pixels.data(), ncnn::Mat::PIXEL_BGR2RGB, w, h);

    ncnn::Mat frame;
    frame.create(w, h, (size_t)3u, 1);
    memcpy(frame.data, pixels.data(), pixels.size());
    return frame;
}

// The output tensor post-processing writes: w x h pixels of 3 bytes, or
// w x h x 3 floats.
ncnn::Mat output_frame(int w, int h, const ncnn::Option& opt)
{
    ncnn::Mat out;
    if (opt.use_int8_storage)
    {
        out.create(w, h, (size_t)3u, 1);
        memset(out.data, kUntouchedByte, out.total() * out.elemsize);
    }
    else
    {
        out.create(w, h, 3, (size_t)4u, 1);
        out.fill(kUntouched);
    }
    return out;
}

// Post-processing's output as B, G, R bytes, the float form converted as the
// data path does (truncation, clamp).
std::vector<unsigned char> output_pixels(const ncnn::Mat& out, const ncnn::Option& opt)
{
    std::vector<unsigned char> pixels((size_t)out.w * out.h * 3);
    if (opt.use_int8_storage)
        memcpy(pixels.data(), out.data, pixels.size());
    else
        out.to_pixels(pixels.data(), ncnn::Mat::PIXEL_RGB2BGR);
    return pixels;
}

struct FrameSize
{
    int w;
    int h;
    int padded_w;
    int padded_h;
};

const FrameSize kFrameSizes[] = {{1, 1, 32, 32}, {5, 3, 32, 32}, {33, 1, 64, 32}, {100, 60, 128, 64}};

std::string size_name(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

class StorageFormTest : public ::testing::TestWithParam<StorageForm>
{
protected:
    ncnn::Option opt() const
    {
        return storage_option(GetParam());
    }
};

// Tests of the byte forms only: the float forms get and give planes that the
// host orders and converts.
class ByteFormTest : public StorageFormTest
{
};

std::string form_name(const ::testing::TestParamInfo<StorageForm>& info)
{
    return info.param.name;
}

// Tests of a program in its plain and its TTA form, in every storage form.
class FormAndTtaTest : public ::testing::TestWithParam<std::tuple<StorageForm, bool>>
{
protected:
    ncnn::Option opt() const
    {
        return storage_option(std::get<0>(GetParam()));
    }
    bool tta() const
    {
        return std::get<1>(GetParam());
    }
};

std::string form_tta_name(const ::testing::TestParamInfo<FormAndTtaTest::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_tta" : "");
}

// The planes of variant k of a W x H frame: variants 4 to 7 are transposed.
ncnn::Mat variant_planes(int k, int W, int H, int c, float fill, const ncnn::Option& opt)
{
    return k < 4 ? sfp_planes(W, H, c, fill, opt) : sfp_planes(H, W, c, fill, opt);
}

// ---------------------------------------------------------------------------
// Pre-processing: frame to padded planes, plain and in all eight variants.

class PreprocTest : public FormAndTtaTest
{
};

TEST_P(PreprocTest, NormalisesAndPadsEveryVariant)
{
    const ncnn::Option opt = this->opt();
    const bool tta = this->tta();
    const int variants = tta ? 8 : 1;

    std::unique_ptr<ProgramRunner> runner = make_runner(tta ? PROGRAM(preproc_tta, 3) : PROGRAM(preproc, 3), opt, true, 1);
    ASSERT_TRUE(runner->ok());

    for (const FrameSize& size : kFrameSizes)
    {
        SCOPED_TRACE(size_name(size.w, size.h));
        const int W = size.padded_w;
        const int H = size.padded_h;
        std::vector<unsigned char> pixels = random_pixels(size.w, size.h, 11);

        std::vector<ncnn::Mat> tensors;
        tensors.push_back(host_frame(pixels, size.w, size.h, opt));
        for (int k = 0; k < variants; k++)
            tensors.push_back(variant_planes(k, W, H, 3, kUntouched, opt));
        const int cstep = (int)tensors[1].cstep;

        ASSERT_EQ(runner->run(tensors, ints({size.w, size.h, (int)tensors[0].cstep, W, H, cstep}), W, H, 3), 0);

        for (int k = 0; k < variants; k++)
        {
            ncnn::Mat expected = variant_planes(k, W, H, 3, kUntouched, opt);
            for (int c = 0; c < 3; c++)
            {
                for (int y = 0; y < H; y++)
                {
                    for (int x = 0; x < W; x++)
                    {
                        float v = 0.f;
                        if (x < size.w && y < size.h)
                            v = pixels[(y * size.w + x) * 3 + 2 - c] * (1.f / 255.f); // planes R, G, B
                        sfp_set(expected, c * cstep + variant_index(k, x, y, W, H), v);
                    }
                }
            }
            expect_tensor(expected, tensors[1 + k], opt, "variant " + std::to_string(k));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PreprocTest, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::Bool()),
                         form_tta_name);

// A 1 x 1 frame padded to 32 x 32: the pixel at column 0, row 0 of the frame,
// zeros in the other 1023 elements of each plane.
TEST_P(StorageFormTest, OnePixelPaddedToThirtyTwo)
{
    const ncnn::Option opt = this->opt();
    const std::vector<unsigned char> pixel = {10, 20, 30};
    // where column 0, row 0 lands in each variant of a 32 x 32 plane
    const int pixel_index[8] = {0, 31, 1023, 992, 0, 31, 1023, 992};

    for (int tta = 0; tta < 2; tta++)
    {
        SCOPED_TRACE(tta ? "tta" : "plain");
        std::unique_ptr<ProgramRunner> runner = make_runner(tta ? PROGRAM(preproc_tta, 3) : PROGRAM(preproc, 3), opt, true, 1);
        ASSERT_TRUE(runner->ok());

        const int variants = tta ? 8 : 1;
        std::vector<ncnn::Mat> tensors;
        tensors.push_back(host_frame(pixel, 1, 1, opt));
        for (int k = 0; k < variants; k++)
            tensors.push_back(sfp_planes(32, 32, 3, kUntouched, opt));
        const int cstep = (int)tensors[1].cstep;
        ASSERT_EQ(runner->run(tensors, ints({1, 1, (int)tensors[0].cstep, 32, 32, cstep}), 32, 32, 3), 0);

        for (int k = 0; k < variants; k++)
        {
            for (int c = 0; c < 3; c++)
            {
                for (int i = 0; i < 1024; i++)
                {
                    float expected = i == pixel_index[k] ? (30 - 10 * c) / 255.f : 0.f;
                    expect_close(expected, sfp_get(tensors[1 + k], c * cstep + i), opt,
                                 "variant " + std::to_string(k) + " plane " + std::to_string(c) + " [" + std::to_string(i) + "]");
                }
            }
        }
    }
}

// Pixel (blue 10, green 20, red 30) becomes planes 30/255, 20/255, 10/255;
// with bgr = 0 the bytes are taken in their own order.
TEST_P(ByteFormTest, PreprocByteOrder)
{
    const ncnn::Option opt = this->opt();
    const std::vector<unsigned char> pixel = {10, 20, 30};
    for (int bgr = 0; bgr < 2; bgr++)
    {
        SCOPED_TRACE("bgr " + std::to_string(bgr));
        std::unique_ptr<ProgramRunner> runner = make_runner(PROGRAM(preproc, 3), opt, true, bgr);
        ASSERT_TRUE(runner->ok());

        std::vector<ncnn::Mat> tensors = {host_frame(pixel, 1, 1, opt), sfp_planes(1, 1, 3, kUntouched, opt)};
        ASSERT_EQ(runner->run(tensors, ints({1, 1, (int)tensors[0].cstep, 1, 1, (int)tensors[1].cstep}), 1, 1, 3), 0);

        for (int c = 0; c < 3; c++)
        {
            int byte = bgr ? 30 - 10 * c : 10 + 10 * c;
            expect_close(byte / 255.f, sfp_get(tensors[1], c * tensors[1].cstep), opt, "plane " + std::to_string(c));
        }
    }
}

// ---------------------------------------------------------------------------
// Post-processing: padded planes to the frame's bytes (or floats), cropping
// the padding; with TTA the mean of the eight variants.

class PostprocTest : public FormAndTtaTest
{
};

TEST_P(PostprocTest, RoundsClampsAndCrops)
{
    const ncnn::Option opt = this->opt();
    const bool tta = this->tta();
    const int variants = tta ? 8 : 1;

    std::unique_ptr<ProgramRunner> runner = make_runner(tta ? PROGRAM(postproc_tta, 3) : PROGRAM(postproc, 3), opt, true, 1);
    ASSERT_TRUE(runner->ok());

    for (const FrameSize& size : kFrameSizes)
    {
        SCOPED_TRACE(size_name(size.w, size.h));
        const int W = size.padded_w;
        const int H = size.padded_h;

        // network outputs a little beyond 0..1 so that the clamp is met
        Random random(23);
        std::vector<ncnn::Mat> tensors;
        for (int k = 0; k < variants; k++)
        {
            ncnn::Mat planes = variant_planes(k, W, H, 3, 0.f, opt);
            for (int c = 0; c < 3; c++)
                for (int i = 0; i < W * H; i++)
                    sfp_set(planes, c * planes.cstep + i, random.uniform(-0.1f, 1.1f));
            tensors.push_back(planes);
        }
        tensors.push_back(output_frame(size.w, size.h, opt));
        const ncnn::Mat& out = tensors[variants];
        const int cstep = (int)tensors[0].cstep;

        ASSERT_EQ(runner->run(tensors, ints({W, H, cstep, size.w, size.h, (int)out.cstep}), size.w, size.h, opt.use_int8_storage ? 1 : 3), 0);

        for (int c = 0; c < 3; c++)
        {
            for (int y = 0; y < size.h; y++)
            {
                for (int x = 0; x < size.w; x++)
                {
                    float sum = 0.f;
                    for (int k = 0; k < variants; k++)
                        sum += sfp_get(tensors[k], c * cstep + variant_index(k, x, y, W, H));
                    float mean = tta ? sum * 0.125f : sum;
                    float v = mean * 255.f + 0.5f;
                    int byte = (int)floorf(v);
                    byte = byte < 0 ? 0 : byte > 255 ? 255 : byte;

                    std::string where = "plane " + std::to_string(c) + " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                    if (opt.use_int8_storage)
                    {
                        EXPECT_EQ(((const unsigned char*)out.data)[(y * size.w + x) * 3 + 2 - c], byte) << where;
                    }
                    else
                    {
                        float got = out.channel(c)[y * size.w + x];
                        EXPECT_EQ(got, v) << where;
                        int truncated = (int)got;
                        EXPECT_EQ(truncated < 0 ? 0 : truncated > 255 ? 255 : truncated, byte) << where;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PostprocTest, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::Bool()),
                         form_tta_name);

// 0.5 gives 128 (0.5 x 255 + 0.5 = 128.0); -0.01 and 1.01 clamp to 0 and 255.
TEST_P(StorageFormTest, PostprocRounding)
{
    const ncnn::Option opt = this->opt();
    std::unique_ptr<ProgramRunner> runner = make_runner(PROGRAM(postproc, 3), opt, true, 1);
    ASSERT_TRUE(runner->ok());

    const float values[] = {0.5f, -0.01f, 1.01f, 0.f, 1.f};
    const unsigned char bytes[] = {128, 0, 255, 0, 255};
    const int n = 5;

    ncnn::Mat planes = sfp_planes(32, 32, 3, 0.f, opt);
    for (int c = 0; c < 3; c++)
        for (int x = 0; x < n; x++)
            sfp_set(planes, c * planes.cstep + x, values[x]);
    std::vector<ncnn::Mat> tensors = {planes, output_frame(n, 1, opt)};
    ASSERT_EQ(runner->run(tensors, ints({32, 32, (int)planes.cstep, n, 1, (int)tensors[1].cstep}), n, 1, opt.use_int8_storage ? 1 : 3), 0);

    std::vector<unsigned char> pixels = output_pixels(tensors[1], opt);
    for (int x = 0; x < n; x++)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(pixels[x * 3 + c], bytes[x]) << "value " << values[x] << ", byte " << c;
}

// Pre-processing, then post-processing of its planes, gives back every byte
// value in its place, plain and through the eight variants.
TEST_P(StorageFormTest, BytesSurviveTheRoundTrip)
{
    const ncnn::Option opt = this->opt();
    const int w = 16;
    const int h = 16;
    const int W = 32;
    const int H = 32;

    // all 256 values in each channel, each channel in another order;
    // pixel 0 is (blue 10, green 20, red 30)
    std::vector<unsigned char> pixels(w * h * 3);
    for (int i = 0; i < w * h; i++)
    {
        pixels[i * 3 + 0] = (unsigned char)(i + 10);
        pixels[i * 3 + 1] = (unsigned char)(255 - i + 21);
        pixels[i * 3 + 2] = (unsigned char)(i * 7 + 30);
    }

    for (int tta = 0; tta < 2; tta++)
    {
        SCOPED_TRACE(tta ? "tta" : "plain");
        const int variants = tta ? 8 : 1;
        std::unique_ptr<ProgramRunner> preproc = make_runner(tta ? PROGRAM(preproc_tta, 3) : PROGRAM(preproc, 3), opt, true, 1);
        std::unique_ptr<ProgramRunner> postproc = make_runner(tta ? PROGRAM(postproc_tta, 3) : PROGRAM(postproc, 3), opt, true, 1);
        ASSERT_TRUE(preproc->ok());
        ASSERT_TRUE(postproc->ok());

        std::vector<ncnn::Mat> tensors;
        tensors.push_back(host_frame(pixels, w, h, opt));
        for (int k = 0; k < variants; k++)
            tensors.push_back(sfp_planes(W, H, 3, kUntouched, opt));
        const int cstep = (int)tensors[1].cstep;
        ASSERT_EQ(preproc->run(tensors, ints({w, h, (int)tensors[0].cstep, W, H, cstep}), W, H, 3), 0);

        for (int c = 0; c < 3; c++)
            expect_close((30 - 10 * c) / 255.f, sfp_get(tensors[1], c * cstep), opt, "plane " + std::to_string(c));

        std::vector<ncnn::Mat> back(tensors.begin() + 1, tensors.end());
        back.push_back(output_frame(w, h, opt));
        ASSERT_EQ(postproc->run(back, ints({W, H, cstep, w, h, (int)back[variants].cstep}), w, h, opt.use_int8_storage ? 1 : 3), 0);

        EXPECT_EQ(output_pixels(back[variants], opt), pixels);
    }
}

// The byte form writes exactly the frame's w x h x 3 bytes, nothing past them.
TEST_P(ByteFormTest, PostprocWritesOnlyTheFrame)
{
    const ncnn::Option opt = this->opt();
    std::unique_ptr<ProgramRunner> runner = make_runner(PROGRAM(postproc, 3), opt, true, 1);
    ASSERT_TRUE(runner->ok());

    const int w = 5;
    const int h = 3;
    ncnn::Mat planes = sfp_planes(32, 32, 3, 0.25f, opt);
    ncnn::Mat out = output_frame(w, h, opt); // cstep covers 16 bytes past the frame
    ASSERT_GT(out.total() * out.elemsize, (size_t)w * h * 3);
    std::vector<ncnn::Mat> tensors = {planes, out};
    ASSERT_EQ(runner->run(tensors, ints({32, 32, (int)planes.cstep, w, h, (int)out.cstep}), w, h, 1), 0);

    const unsigned char* bytes = (const unsigned char*)tensors[1].data;
    for (size_t i = 0; i < tensors[1].total() * tensors[1].elemsize; i++)
        EXPECT_EQ(bytes[i], i < (size_t)w * h * 3 ? 64 : kUntouchedByte) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Forms, StorageFormTest, ::testing::ValuesIn(kForms), form_name);
INSTANTIATE_TEST_SUITE_P(Forms, ByteFormTest, ::testing::ValuesIn(kByteForms), form_name);

// ---------------------------------------------------------------------------
// Flow tensors: planar (channel planes cstep apart) or one packed four-vector
// per pixel.

struct FlowLayout
{
    int channels;
    bool packed4;
};

ncnn::Mat flow_tensor(const FlowLayout& layout, int w, int h, float fill, const ncnn::Option& opt)
{
    return layout.packed4 ? sfp_vec4s(w, h, fill, opt) : sfp_planes(w, h, layout.channels, fill, opt);
}

size_t flow_offset(const FlowLayout& layout, const ncnn::Mat& m, int channel, int i)
{
    return layout.packed4 ? (size_t)i * 4 + channel : channel * m.cstep + i;
}

float flow_get(const FlowLayout& layout, const ncnn::Mat& m, int channel, int i)
{
    return sfp_get(m, flow_offset(layout, m, channel, i));
}

void flow_set(const FlowLayout& layout, ncnn::Mat& m, int channel, int i, float v)
{
    sfp_set(m, flow_offset(layout, m, channel, i), v);
}

const FrameSize kFlowSizes[] = {{5, 3, 5, 3}, {33, 1, 33, 1}, {32, 32, 32, 32}};

// ---------------------------------------------------------------------------
// Flow averaging over the eight TTA variants.

struct AveragingProgram
{
    Program program;
    FlowLayout layout;
};

void PrintTo(const AveragingProgram& program, std::ostream* os)
{
    *os << program.program.name;
}

const AveragingProgram kAveragingPrograms[] = {
    {PROGRAM(flow_tta_avg, 1), {2, false}},
    {PROGRAM(v2_flow_tta_avg, 1), {4, true}},
    {PROGRAM(v4_flow_tta_avg, 1), {5, false}},
};

class FlowAveragingTest : public ::testing::TestWithParam<std::tuple<StorageForm, AveragingProgram>>
{
protected:
    void SetUp() override
    {
        opt = storage_option(std::get<0>(GetParam()));
        program = std::get<1>(GetParam());
        runner = make_runner(program.program, opt, false, 0);
        ASSERT_TRUE(runner->ok());
    }

    // eight variant tensors of a w x h frame, kUntouched everywhere
    std::vector<ncnn::Mat> variant_tensors(int w, int h) const
    {
        std::vector<ncnn::Mat> tensors;
        for (int k = 0; k < 8; k++)
            tensors.push_back(k < 4 ? flow_tensor(program.layout, w, h, kUntouched, opt) : flow_tensor(program.layout, h, w, kUntouched, opt));
        return tensors;
    }

    int run(std::vector<ncnn::Mat>& tensors, int w, int h) const
    {
        return runner->run(tensors, ints({w, h, (int)tensors[0].cstep}), w, h, 1);
    }

    void expect_variants(const std::vector<ncnn::Mat>& expected, const std::vector<ncnn::Mat>& actual) const
    {
        for (int k = 0; k < 8; k++)
            expect_tensor(expected[k], actual[k], opt, "variant " + std::to_string(k));
    }

    ncnn::Option opt;
    AveragingProgram program;
    std::unique_ptr<ProgramRunner> runner;
};

TEST_P(FlowAveragingTest, AveragesAndIsIdempotent)
{
    const FlowLayout& layout = program.layout;
    for (const FrameSize& size : kFlowSizes)
    {
        SCOPED_TRACE(size_name(size.w, size.h));
        const int w = size.w;
        const int h = size.h;

        Random random(5);
        std::vector<ncnn::Mat> tensors = variant_tensors(w, h);
        for (int k = 0; k < 8; k++)
            for (int c = 0; c < layout.channels; c++)
                for (int i = 0; i < w * h; i++)
                    flow_set(layout, tensors[k], c, i, random.uniform(-8.f, 8.f));

        std::vector<ncnn::Mat> expected = variant_tensors(w, h);
        for (int y = 0; y < h; y++)
        {
            for (int x = 0; x < w; x++)
            {
                // per displacement pair: x and y of the frame from all eight
                for (int pair = 0; pair * 2 + 1 < layout.channels && pair < 2; pair++)
                {
                    float fx[8];
                    float fy[8];
                    for (int k = 0; k < 8; k++)
                    {
                        fx[k] = flow_get(layout, tensors[k], pair * 2, variant_index(k, x, y, w, h));
                        fy[k] = flow_get(layout, tensors[k], pair * 2 + 1, variant_index(k, x, y, w, h));
                    }
                    float mx = (fx[0] - fx[1] - fx[2] + fx[3] + fy[4] + fy[5] - fy[6] - fy[7]) * 0.125f;
                    float my = (fy[0] + fy[1] - fy[2] - fy[3] + fx[4] - fx[5] - fx[6] + fx[7]) * 0.125f;
                    for (int k = 0; k < 8; k++)
                    {
                        float c0;
                        float c1;
                        orient(k, mx, my, c0, c1);
                        flow_set(layout, expected[k], pair * 2, variant_index(k, x, y, w, h), c0);
                        flow_set(layout, expected[k], pair * 2 + 1, variant_index(k, x, y, w, h), c1);
                    }
                }
                if (layout.channels == 5)
                {
                    float sum = 0.f;
                    for (int k = 0; k < 8; k++)
                        sum += flow_get(layout, tensors[k], 4, variant_index(k, x, y, w, h));
                    for (int k = 0; k < 8; k++)
                        flow_set(layout, expected[k], 4, variant_index(k, x, y, w, h), sum * 0.125f);
                }
            }
        }

        ASSERT_EQ(run(tensors, w, h), 0);
        expect_variants(expected, tensors);

        std::vector<ncnn::Mat> once;
        for (const ncnn::Mat& m : tensors)
            once.push_back(m.clone());
        ASSERT_EQ(run(tensors, w, h), 0);
        expect_variants(once, tensors);
    }
}

// A field that is the same flow in all eight variants, each in its own
// orientation, averages to itself.
TEST_P(FlowAveragingTest, ConsistentFieldUnchanged)
{
    const FlowLayout& layout = program.layout;
    for (const FrameSize& size : kFlowSizes)
    {
        SCOPED_TRACE(size_name(size.w, size.h));
        const int w = size.w;
        const int h = size.h;

        Random random(9);
        std::vector<ncnn::Mat> tensors = variant_tensors(w, h);
        for (int y = 0; y < h; y++)
        {
            for (int x = 0; x < w; x++)
            {
                float f[5];
                for (int c = 0; c < layout.channels; c++)
                    f[c] = random.uniform(-8.f, 8.f);
                for (int k = 0; k < 8; k++)
                {
                    const int i = variant_index(k, x, y, w, h);
                    for (int pair = 0; pair < 2 && pair * 2 + 1 < layout.channels; pair++)
                    {
                        float c0;
                        float c1;
                        orient(k, f[pair * 2], f[pair * 2 + 1], c0, c1);
                        flow_set(layout, tensors[k], pair * 2, i, c0);
                        flow_set(layout, tensors[k], pair * 2 + 1, i, c1);
                    }
                    if (layout.channels == 5)
                        flow_set(layout, tensors[k], 4, i, f[4]);
                }
            }
        }

        std::vector<ncnn::Mat> before;
        for (const ncnn::Mat& m : tensors)
            before.push_back(m.clone());
        ASSERT_EQ(run(tensors, w, h), 0);
        expect_variants(before, tensors);
    }
}

std::string program_case_name(const char* form, const char* program)
{
    return std::string(form) + "_" + program;
}

INSTANTIATE_TEST_SUITE_P(Forms, FlowAveragingTest, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(kAveragingPrograms)),
                         [](const ::testing::TestParamInfo<FlowAveragingTest::ParamType>& info) {
                             return program_case_name(std::get<0>(info.param).name, std::get<1>(info.param).program.name);
                         });

// ---------------------------------------------------------------------------
// Temporal TTA merges of a result with the swapped pair's.

enum MergeKind
{
    MERGE_FLOW2, // (f - r) / 2 and its negation
    MERGE_FLOW4, // (f + r.zwxy) / 2 and its swap
    MERGE_FLOW5, // as MERGE_FLOW4, mask as (m - r_m) / 2 and its negation
    MERGE_OUTPUT, // (f + r) / 2 on three planes, r only read
};

struct MergeProgram
{
    Program program;
    FlowLayout layout;
    MergeKind kind;
};

void PrintTo(const MergeProgram& program, std::ostream* os)
{
    *os << program.program.name;
}

const MergeProgram kMergePrograms[] = {
    {PROGRAM(flow_tta_temporal_avg, 1), {2, false}, MERGE_FLOW2},
    {PROGRAM(v2_flow_tta_temporal_avg, 1), {4, true}, MERGE_FLOW4},
    {PROGRAM(v4_flow_tta_temporal_avg, 1), {5, false}, MERGE_FLOW5},
    {PROGRAM(out_tta_temporal_avg, 1), {3, false}, MERGE_OUTPUT},
};

// What the merge writes into both buffers for one pixel's channels.
void merge_reference(MergeKind kind, const float* f, const float* r, float* merged, float* merged_reversed)
{
    switch (kind)
    {
    case MERGE_FLOW2:
        for (int c = 0; c < 2; c++)
        {
            merged[c] = (f[c] - r[c]) * 0.5f;
            merged_reversed[c] = -merged[c];
        }
        break;
    case MERGE_FLOW4:
    case MERGE_FLOW5:
        merged[0] = (f[0] + r[2]) * 0.5f;
        merged[1] = (f[1] + r[3]) * 0.5f;
        merged[2] = (f[2] + r[0]) * 0.5f;
        merged[3] = (f[3] + r[1]) * 0.5f;
        merged_reversed[0] = merged[2];
        merged_reversed[1] = merged[3];
        merged_reversed[2] = merged[0];
        merged_reversed[3] = merged[1];
        if (kind == MERGE_FLOW5)
        {
            merged[4] = (f[4] - r[4]) * 0.5f;
            merged_reversed[4] = -merged[4];
        }
        break;
    case MERGE_OUTPUT:
        for (int c = 0; c < 3; c++)
        {
            merged[c] = (f[c] + r[c]) * 0.5f;
            merged_reversed[c] = r[c];
        }
        break;
    }
}

// The swapped pair's form of a result that needs no merging.
void reversed_form(MergeKind kind, const float* f, float* r)
{
    switch (kind)
    {
    case MERGE_FLOW2:
        r[0] = -f[0];
        r[1] = -f[1];
        break;
    case MERGE_FLOW4:
    case MERGE_FLOW5:
        r[0] = f[2];
        r[1] = f[3];
        r[2] = f[0];
        r[3] = f[1];
        if (kind == MERGE_FLOW5)
            r[4] = -f[4];
        break;
    case MERGE_OUTPUT:
        for (int c = 0; c < 3; c++)
            r[c] = f[c];
        break;
    }
}

class TemporalMergeTest : public ::testing::TestWithParam<std::tuple<StorageForm, MergeProgram>>
{
protected:
    void SetUp() override
    {
        opt = storage_option(std::get<0>(GetParam()));
        program = std::get<1>(GetParam());
        runner = make_runner(program.program, opt, false, 0);
        ASSERT_TRUE(runner->ok());
    }

    // Runs the merge on f and r (channel values per pixel, rounded to the
    // storage) and checks both buffers against the reference.
    void run_and_check(int w, int h, const std::vector<float>& f, const std::vector<float>& r) const
    {
        const FlowLayout& layout = program.layout;
        const int channels = layout.channels;
        std::vector<ncnn::Mat> tensors = {flow_tensor(layout, w, h, kUntouched, opt), flow_tensor(layout, w, h, kUntouched, opt)};
        std::vector<ncnn::Mat> expected = {flow_tensor(layout, w, h, kUntouched, opt), flow_tensor(layout, w, h, kUntouched, opt)};
        for (int i = 0; i < w * h; i++)
        {
            float fs[5];
            float rs[5];
            for (int c = 0; c < channels; c++)
            {
                flow_set(layout, tensors[0], c, i, f[i * channels + c]);
                flow_set(layout, tensors[1], c, i, r[i * channels + c]);
                fs[c] = flow_get(layout, tensors[0], c, i);
                rs[c] = flow_get(layout, tensors[1], c, i);
            }
            float merged[5];
            float merged_reversed[5];
            merge_reference(program.kind, fs, rs, merged, merged_reversed);
            for (int c = 0; c < channels; c++)
            {
                flow_set(layout, expected[0], c, i, merged[c]);
                flow_set(layout, expected[1], c, i, merged_reversed[c]);
            }
        }

        const int planes = program.kind == MERGE_OUTPUT ? 3 : 1;
        ASSERT_EQ(runner->run(tensors, ints({w, h, (int)tensors[0].cstep}), w, h, planes), 0);
        expect_tensor(expected[0], tensors[0], opt, "merged");
        expect_tensor(expected[1], tensors[1], opt, "reversed");
    }

    ncnn::Option opt;
    MergeProgram program;
    std::unique_ptr<ProgramRunner> runner;
};

TEST_P(TemporalMergeTest, MergesWithTheSwappedPair)
{
    const int channels = program.layout.channels;
    for (const FrameSize& size : kFlowSizes)
    {
        SCOPED_TRACE(size_name(size.w, size.h));
        Random random(17);
        std::vector<float> f(size.w * size.h * channels);
        std::vector<float> r(f.size());
        for (size_t i = 0; i < f.size(); i++)
        {
            f[i] = random.uniform(-8.f, 8.f);
            r[i] = random.uniform(-8.f, 8.f);
        }
        run_and_check(size.w, size.h, f, r);
    }
}

// A result whose swapped-pair form agrees with it comes back unchanged (for a
// two-channel flow: f with a reversed flow -f gives f, and -f stays).
TEST_P(TemporalMergeTest, AgreeingPairUnchanged)
{
    const int channels = program.layout.channels;
    for (const FrameSize& size : kFlowSizes)
    {
        SCOPED_TRACE(size_name(size.w, size.h));
        Random random(19);
        std::vector<float> f(size.w * size.h * channels);
        std::vector<float> r(f.size());
        for (size_t i = 0; i < f.size(); i++)
            f[i] = sfp_round(random.uniform(-8.f, 8.f), opt);
        for (int i = 0; i < size.w * size.h; i++)
            reversed_form(program.kind, &f[i * channels], &r[i * channels]);

        run_and_check(size.w, size.h, f, r);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, TemporalMergeTest, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(kMergePrograms)),
                         [](const ::testing::TestParamInfo<TemporalMergeTest::ParamType>& info) {
                             return program_case_name(std::get<0>(info.param).name, std::get<1>(info.param).program.name);
                         });

// ---------------------------------------------------------------------------
// Time-step maps: one plane of the time step, and with TTA its transposed twin.

class TimestepTest : public FormAndTtaTest
{
};

TEST_P(TimestepTest, FillsTheMaps)
{
    const ncnn::Option opt = this->opt();
    const bool tta = this->tta();
    std::unique_ptr<ProgramRunner> runner = make_runner(tta ? PROGRAM(v4_timestep_tta, 1) : PROGRAM(v4_timestep, 1), opt, false, 0);
    ASSERT_TRUE(runner->ok());

    const FrameSize sizes[] = {{5, 3, 5, 3}, {33, 1, 33, 1}, {32, 32, 32, 32}, {128, 64, 128, 64}};
    const float timesteps[] = {0.5f, 0.25f, 0.3f, 1.5f, -0.5f};
    for (const FrameSize& size : sizes)
    {
        for (float timestep : timesteps)
        {
            SCOPED_TRACE(size_name(size.w, size.h) + " at " + std::to_string(timestep));
            const int w = size.w;
            const int h = size.h;

            std::vector<ncnn::Mat> tensors = {sfp_planes(w, h, 1, kUntouched, opt)};
            if (tta)
                tensors.push_back(sfp_planes(h, w, 1, kUntouched, opt));

            std::vector<ncnn::vk_constant_type> constants = ints({w, h, (int)tensors[0].cstep});
            constants.push_back(float_constant(timestep));
            ASSERT_EQ(runner->run(tensors, constants, w, h, 1), 0);

            for (size_t m = 0; m < tensors.size(); m++)
            {
                ncnn::Mat expected = m == 0 ? sfp_planes(w, h, 1, kUntouched, opt) : sfp_planes(h, w, 1, kUntouched, opt);
                for (int i = 0; i < w * h; i++)
                    sfp_set(expected, i, timestep);
                expect_tensor(expected, tensors[m], opt, "map " + std::to_string(m));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, TimestepTest, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::Bool()),
                         form_tta_name);

} // namespace
