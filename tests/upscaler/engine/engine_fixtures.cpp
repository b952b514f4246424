/*
 * Builds engines from small written models, runs images through them and computes in plain C++ the
 * bytes they should produce. A model goes through temporary files into a configured engine, and a
 * run wraps the image buffers without copying into ncnn and checks the bytes behind the output.
 * One reference repeats pixels and resizes alpha tile by tile, the other evaluates a three-layer
 * convolution network, optionally averaged over eight orientations. Both work in float and end in
 * the same rounding step, so their images can be compared byte by byte with a run. Images are
 * interleaved bytes, with blue first where the network reads them as colour.
 */
#include "engine_fixtures.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "gpu.h"
#include "unicode.h"

const char* variant_name(StorageVariant variant)
{
    switch (variant)
    {
    case VARIANT_PLAIN: return "plain";
    case VARIANT_FP16S: return "fp16s";
    case VARIANT_INT8S: return "int8s";
    default: return "no_fp16_storage";
    }
}

Image random_image(int w, int h, int c, unsigned int seed)
{
    Image image{w, h, c, random_bytes((size_t)w * h * c, seed)};
    return image;
}

// Returns void so that ASSERT_TRUE can be used. If writing fails, the two paths are left as the
// caller passed them.
void write_test_model(const std::vector<ModelLayer>& layers, const std::string& name,
                      std::wstring& param_path, std::wstring& bin_path)
{
    const std::string base = ::testing::TempDir() + "orvex_engine_" + name + "_" + std::to_string(getpid());
    ASSERT_TRUE(write_model(layers, base + ".param", base + ".bin"));
    param_path = wide_from_bytes(base + ".param");
    bin_path = wide_from_bytes(base + ".bin");
}

// Returns null after recording a failure when the model does not load, so callers must check the
// pointer before using it.
std::unique_ptr<Orvex> make_engine(const std::vector<ModelLayer>& model, const std::string& name, const EngineSettings& settings)
{
    std::wstring param_path, bin_path;
    write_test_model(model, name, param_path, bin_path);

    std::unique_ptr<Orvex> engine(new Orvex(ncnn::get_default_gpu_index(), settings.tta));
    // The options are changed between construction and load because ncnn builds its pipelines from
    // them while loading. VARIANT_INT8S has no branch here and keeps what the constructor chose.
    if (settings.variant == VARIANT_FP16S)
    {
        engine->net.opt.use_int8_storage = false;
        engine->net.opt.use_int8_arithmetic = false;
    }
    if (settings.variant == VARIANT_NO_FP16_STORAGE)
    {
        engine->net.opt.use_fp16_storage = false;
        engine->net.opt.use_fp16_arithmetic = false;
    }
    if (settings.variant == VARIANT_PLAIN)
    {
        engine->net.opt.use_fp16_storage = false;
        engine->net.opt.use_fp16_packed = false;
        engine->net.opt.use_fp16_arithmetic = false;
    }

    int ret = engine->load(param_path, bin_path);
    // Deleted before the result is examined, so a failed load leaves no files behind either.
    remove(bytes_from_wide(param_path).c_str());
    remove(bytes_from_wide(bin_path).c_str());
    EXPECT_EQ(ret, 0);
    if (ret != 0)
        return nullptr;

    engine->scale = settings.scale;
    engine->tilesize = settings.tilesize;
    engine->tile_margin = settings.margin;
    engine->quiet = true;
    return engine;
}

int run_engine(const Orvex& engine, const Image& in, Image& out)
{
    const size_t guard = 64;
    const unsigned char guard_byte = 0xa5;

    // exact-size input, so the sanitizer sees any read past its end
    std::vector<unsigned char> input(in.pixels);
    // The Mat wraps the vector's memory without owning it, so input must live until process
    // returns. A pixel is one packed element of in.c bytes.
    ncnn::Mat inimage(in.w, in.h, (void*)input.data(), (size_t)in.c, in.c);

    out.w = in.w * engine.scale;
    out.h = in.h * engine.scale;
    out.c = in.c;
    const size_t size = (size_t)out.w * out.h * out.c;
    // The image area is filled with the guard value too. A 4x4 RGB input at scale 2 gives 192
    // image bytes, and bytes 192 to 255 are the guard.
    std::vector<unsigned char> output(size + guard, guard_byte);
    ncnn::Mat outimage(out.w, out.h, (void*)output.data(), (size_t)out.c, out.c);

    int ret = engine.process(inimage, outimage);

    for (size_t i = size; i < size + guard; i++)
    {
        if (output[i] != guard_byte)
        {
            ADD_FAILURE() << "process wrote byte " << (i - size) << " past the output image";
            break;
        }
    }
    // Drops the guard so that the vector has exactly the image's size, which max_byte_difference
    // compares.
    output.resize(size);
    out.pixels = output;
    return ret;
}

// Mirrors without repeating the edge pixel, with a period of 2 * (n - 1). For n = 4, index -1
// gives 1, 4 gives 2 and 5 gives 1.
int reflect_index(int x, int n)
{
    // A single pixel would make the period 0, and the modulo below would divide by zero.
    if (n == 1)
        return 0;
    x = abs(x) % (2 * (n - 1));
    return (n - 1) - abs(x - (n - 1));
}

// Taps and weights of ncnn's bicubic Interp along one axis.
static void cubic_coeffs(int out_index, int scale, int& first, float coeffs[4])
{
    const float A = -0.75f;
    // Maps pixel centres, not corners. Output 0 at scale 2 lies at -0.25, so floor gives -1, the
    // fraction is 0.75 and the first tap is -2. The caller has to bring such taps back into range.
    float fx = ((float)out_index + 0.5f) * (1.f / (float)scale) - 0.5f;
    int sx = (int)floorf(fx);
    fx -= (float)sx;

    const float fx0 = fx + 1.f;
    const float fx1 = fx;
    const float fx2 = 1.f - fx;
    coeffs[0] = A * fx0 * fx0 * fx0 - 5.f * A * fx0 * fx0 + 8.f * A * fx0 - 4.f * A;
    coeffs[1] = (A + 2.f) * fx1 * fx1 * fx1 - (A + 3.f) * fx1 * fx1 + 1.f;
    coeffs[2] = (A + 2.f) * fx2 * fx2 * fx2 - (A + 3.f) * fx2 * fx2 + 1.f;
    // Taken as the remainder so that the weights add up to one and a flat area keeps its value.
    coeffs[3] = 1.f - coeffs[0] - coeffs[1] - coeffs[2];
    first = sx - 1;
}

std::vector<float> bicubic_resize(const std::vector<float>& plane, int w, int h, int scale)
{
    const int outw = w * scale;
    const int outh = h * scale;
    std::vector<float> out((size_t)outw * outh);
    for (int y = 0; y < outh; y++)
    {
        int y_first;
        float beta[4];
        cubic_coeffs(y, scale, y_first, beta);
        for (int x = 0; x < outw; x++)
        {
            int x_first;
            float alpha[4];
            cubic_coeffs(x, scale, x_first, alpha);

            float v = 0.f;
            for (int i = 0; i < 4; i++)
            {
                // Taps outside the plane repeat the edge sample and keep their weight.
                const int sy = std::min(std::max(y_first + i, 0), h - 1);
                float row = 0.f;
                for (int j = 0; j < 4; j++)
                {
                    const int sx = std::min(std::max(x_first + j, 0), w - 1);
                    row += plane[(size_t)sy * w + sx] * alpha[j];
                }
                v += row * beta[i];
            }
            // Left unclamped: the outer weights can be negative, so values may overshoot the
            // input's range until to_byte limits them.
            out[(size_t)y * outw + x] = v;
        }
    }
    return out;
}

static unsigned char to_byte(float v)
{
    float f = floorf(v + 0.5f);
    // Clamped before the cast, because converting an out-of-range float to unsigned char is
    // undefined. 254.5 becomes 255 and -3.2 becomes 0.
    return (unsigned char)std::min(std::max(f, 0.f), 255.f);
}

// Expects three or four channels. The tile size must be positive for the alpha loops to advance,
// and it affects the alpha result alone.
Image nearest_reference(const Image& in, int scale, int tilesize)
{
    const int W = in.w;
    const int C = in.c;
    Image out{W * scale, in.h * scale, C, std::vector<unsigned char>((size_t)W * scale * in.h * scale * C)};
    for (int y = 0; y < out.h; y++)
    {
        for (int x = 0; x < out.w; x++)
        {
            const unsigned char* p = &in.pixels[((size_t)(y / scale) * W + x / scale) * C];
            // Copies the colour bytes only; the alpha byte stays 0 until the tile loops fill it.
            memcpy(&out.pixels[((size_t)y * out.w + x) * C], p, 3);
        }
    }
    if (C == 3)
        return out;

    // alpha: every tile resized on its own, without margin
    for (int y0 = 0; y0 < in.h; y0 += tilesize)
    {
        for (int x0 = 0; x0 < W; x0 += tilesize)
        {
            // The last tile in a row or column may be smaller: width 10 with tile size 4 gives
            // tiles of 4, 4 and 2.
            const int tw = std::min(tilesize, W - x0);
            const int th = std::min(tilesize, in.h - y0);
            // The plane holds nothing beyond its tile, so the bicubic taps repeat the tile's edge
            // and not the neighbouring pixels. Resizing the whole image at once would give other
            // values along the seams.
            std::vector<float> plane((size_t)tw * th);
            for (int y = 0; y < th; y++)
                for (int x = 0; x < tw; x++)
                    plane[(size_t)y * tw + x] = in.pixels[((size_t)(y0 + y) * W + x0 + x) * 4 + 3];

            const std::vector<float> resized = scale == 1 ? plane : bicubic_resize(plane, tw, th, scale);
            for (int y = 0; y < th * scale; y++)
            {
                for (int x = 0; x < tw * scale; x++)
                {
                    const size_t o = ((size_t)(y0 * scale + y) * out.w + x0 * scale + x) * 4 + 3;
                    out.pixels[o] = to_byte(resized[(size_t)y * tw * scale + x]);
                }
            }
        }
    }
    return out;
}

// Planar float image, channel-major.
struct Planes
{
    int w;
    int h;
    int c;
    std::vector<float> data;
    float& at(int ch, int x, int y) { return data[((size_t)ch * h + y) * w + x]; }
    float at(int ch, int x, int y) const { return data[((size_t)ch * h + y) * w + x]; }
};

// 3x3 valid convolution, optional ReLU.
static Planes convolve3x3(const Planes& in, int layer, bool relu)
{
    std::vector<float> weights, bias;
    context_weights(layer, weights, bias);
    const int outc = context_channels(layer + 1);
    // Without padding each side loses one pixel, so the input must be at least 3 x 3.
    Planes out{in.w - 2, in.h - 2, outc, std::vector<float>((size_t)outc * (in.w - 2) * (in.h - 2))};
    for (int oc = 0; oc < outc; oc++)
    {
        for (int y = 0; y < out.h; y++)
        {
            for (int x = 0; x < out.w; x++)
            {
                float sum = bias[oc];
                for (int ic = 0; ic < in.c; ic++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++)
                            sum += weights[((size_t)(oc * in.c + ic) * 3 + ky) * 3 + kx] * in.at(ic, x + kx, y + ky);
                out.at(oc, x, y) = relu ? std::max(sum, 0.f) : sum;
            }
        }
    }
    return out;
}

// The context model on a normalised RGB image, its edges mirrored as the
// engine mirrors them. Output RGB planes, twice the size.
static Planes context_forward(const Planes& rgb)
{
    // Three 3x3 layers each take one pixel off every side, so a width of w + 6 comes back to w
    // after the third.
    const int pad = 3; // receptive radius
    Planes padded{rgb.w + 2 * pad, rgb.h + 2 * pad, 3, {}};
    padded.data.resize((size_t)3 * padded.w * padded.h);
    for (int ch = 0; ch < 3; ch++)
        for (int y = 0; y < padded.h; y++)
            for (int x = 0; x < padded.w; x++)
                padded.at(ch, x, y) = rgb.at(ch, reflect_index(x - pad, rgb.w), reflect_index(y - pad, rgb.h));

    Planes c1 = convolve3x3(padded, 0, true);
    Planes c2 = convolve3x3(c1, 1, true);
    // No ReLU on the last layer, so values may be negative here. Twelve channels are needed, as
    // the shuffle below reads indices 0 to 11.
    Planes c3 = convolve3x3(c2, 2, false);

    Planes out{rgb.w * 2, rgb.h * 2, 3, std::vector<float>((size_t)3 * rgb.w * 2 * rgb.h * 2)};
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < rgb.h; y++)
            for (int x = 0; x < rgb.w; x++)
                for (int i = 0; i < 2; i++)
                    for (int j = 0; j < 2; j++)
                        out.at(p, x * 2 + j, y * 2 + i) = c3.at(p * 4 + i * 2 + j, x, y);
    return out;
}

// Where TTA variant k puts position (x, y) of a w x h image.
static void variant_position(int k, int x, int y, int w, int h, int& tx, int& ty)
{
    // Variants 4 to 7 swap the axes, so tx stays below h and ty below w. In a 3x2 image, variant 5
    // moves (0, 0) to (1, 0) and (2, 1) to (0, 2).
    switch (k)
    {
    case 0: tx = x; ty = y; break;
    case 1: tx = w - 1 - x; ty = y; break;
    case 2: tx = w - 1 - x; ty = h - 1 - y; break;
    case 3: tx = x; ty = h - 1 - y; break;
    case 4: tx = y; ty = x; break;
    case 5: tx = h - 1 - y; ty = x; break;
    case 6: tx = h - 1 - y; ty = w - 1 - x; break;
    default: tx = y; ty = w - 1 - x; break;
    }
}

Image context_reference(const Image& in, bool tta)
{
    const float norm = 1.f / 255.f;
    const int variants = tta ? 8 : 1;
    Planes sum{in.w * 2, in.h * 2, 3, std::vector<float>((size_t)3 * in.w * 2 * in.h * 2, 0.f)};

    for (int k = 0; k < variants; k++)
    {
        // RGB planes of variant k (4 to 7 transposed)
        Planes rgb{k < 4 ? in.w : in.h, k < 4 ? in.h : in.w, 3, std::vector<float>((size_t)3 * in.w * in.h)};
        for (int y = 0; y < in.h; y++)
        {
            for (int x = 0; x < in.w; x++)
            {
                int tx, ty;
                variant_position(k, x, y, in.w, in.h, tx, ty);
                // Pixels store blue first, so 2 - ch turns byte order BGR into planes ordered RGB.
                // The final loop applies the same swap in reverse.
                for (int ch = 0; ch < 3; ch++)
                    rgb.at(ch, tx, ty) = in.pixels[((size_t)y * in.w + x) * in.c + 2 - ch] * norm;
            }
        }

        const Planes result = context_forward(rgb);
        for (int y = 0; y < sum.h; y++)
        {
            for (int x = 0; x < sum.w; x++)
            {
                int tx, ty;
                // Same mapping as for the input, now with the doubled size. Reading the result
                // where the variant put each position undoes the flip or transpose, so all
                // variants add up in the original orientation.
                variant_position(k, x, y, sum.w, sum.h, tx, ty);
                for (int ch = 0; ch < 3; ch++)
                    sum.at(ch, x, y) += result.at(ch, tx, ty);
            }
        }
    }

    // Alpha of a four-channel image stays 0 here, so a comparison with this reference has to skip
    // it.
    Image out{in.w * 2, in.h * 2, in.c, std::vector<unsigned char>((size_t)in.w * 2 * in.h * 2 * in.c, 0)};
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++)
            for (int ch = 0; ch < 3; ch++)
                out.pixels[((size_t)y * out.w + x) * out.c + 2 - ch] = to_byte(sum.at(ch, x, y) / (float)variants * 255.f);
    return out;
}

// Returns -1 when the shapes differ. That is below any tolerance, so a caller that checks only an
// upper bound would not notice it.
int max_byte_difference(const Image& a, const Image& b, bool skip_alpha)
{
    if (a.w != b.w || a.h != b.h || a.c != b.c || a.pixels.size() != b.pixels.size())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
    {
        if (skip_alpha && a.c == 4 && i % 4 == 3)
            continue;
        worst = std::max(worst, abs((int)a.pixels[i] - (int)b.pixels[i]));
    }
    return worst;
}
