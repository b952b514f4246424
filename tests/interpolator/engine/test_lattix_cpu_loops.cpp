// The CPU engine's element loops and the TTA variant table, on small planes
// with hand-written expectations. No network, no device.
#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include "cpu_frames.h"
#include "cpu_planes.h"
#include "tta_variants.h"

// W x H x c planes with value(c, y, x).
template<class F>
static ncnn::Mat make_planes(int w, int h, int c, F value)
{
    ncnn::Mat m(w, h, c, (size_t)4u);
    for (int p = 0; p < c; p++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                m.channel(p).row(y)[x] = value(p, y, x);
    return m;
}

static std::vector<float> plane_values(const ncnn::Mat& m, int c)
{
    const float* p = m.channel(c);
    return std::vector<float>(p, p + m.w * m.h);
}

// A 3 x 2 frame whose every position, corners included, has its own mark.
TEST(TtaVariants, IndexMapsMoveEachCorner)
{
    const ncnn::Mat frame = make_planes(3, 2, 3, [](int c, int y, int x) { return 100.f * c + 10 * y + x + 1; });
    static const float expected[8][6] = {
        {1, 2, 3, 11, 12, 13},  // as is
        {3, 2, 1, 13, 12, 11},  // mirrored left-right
        {13, 12, 11, 3, 2, 1},  // turned by 180 degrees
        {11, 12, 13, 1, 2, 3},  // mirrored top-bottom
        {1, 11, 2, 12, 3, 13},  // transposed: 2 wide, 3 high
        {11, 1, 12, 2, 13, 3},  // transposed, mirrored left-right
        {13, 3, 12, 2, 11, 1},  // transposed, turned
        {3, 13, 2, 12, 1, 11},  // transposed, mirrored top-bottom
    };

    ncnn::Mat variants[8];
    ASSERT_EQ(make_tta_variants(frame, variants, 0, 3), 0);
    for (int k = 0; k < 8; k++)
    {
        SCOPED_TRACE(k);
        EXPECT_EQ(variants[k].w, k < 4 ? 3 : 2);
        EXPECT_EQ(variants[k].h, k < 4 ? 2 : 3);
        EXPECT_EQ(variants[k].w, tta_width(k, 3, 2));
        EXPECT_EQ(variants[k].h, tta_height(k, 3, 2));
        for (int c = 0; c < 3; c++)
        {
            std::vector<float> want(expected[k], expected[k] + 6);
            for (float& v : want)
                v += 100.f * c;
            EXPECT_EQ(plane_values(variants[k], c), want) << "plane " << c;
        }
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++)
                EXPECT_EQ(((const float*)variants[k].channel(1))[tta_index(k, x, y, 3, 2)], frame.channel(1).row(y)[x]);
    }
}

TEST(TtaVariants, FlowSignsOfEachDirection)
{
    // the frame's flow (1, 2) as each variant holds it
    static const float expected[8][2] = {{1, 2}, {-1, 2}, {-1, -2}, {1, -2}, {2, 1}, {-2, 1}, {-2, -1}, {2, -1}};
    for (int k = 0; k < 8; k++)
    {
        float p0, p1;
        tta_flow_to_variant(k, 1.f, 2.f, p0, p1);
        EXPECT_EQ(p0, expected[k][0]) << k;
        EXPECT_EQ(p1, expected[k][1]) << k;
        float fx, fy;
        tta_flow_from_variant(k, p0, p1, fx, fy);
        EXPECT_EQ(fx, 1.f) << k;
        EXPECT_EQ(fy, 2.f) << k;
    }
}

// A gradient is a displacement-like vector: the gradient of each variant,
// read back through the flow signs, must be the frame's own.
TEST(TtaVariants, FlowSignsFollowTheGeometry)
{
    const int W = 7;
    const int H = 5;
    const ncnn::Mat frame = make_planes(W, H, 3, [](int, int y, int x) { return (float)(x * x + 3 * y * y * y + x * y); });
    ncnn::Mat variants[8];
    ASSERT_EQ(make_tta_variants(frame, variants, 0, 1), 0);

    for (int k = 0; k < 8; k++)
    {
        const ncnn::Mat& v = variants[k];
        for (int y = 1; y < H - 1; y++)
        {
            for (int x = 1; x < W - 1; x++)
            {
                const float gx = frame.row(y)[x + 1] - frame.row(y)[x - 1];
                const float gy = frame.row(y + 1)[x] - frame.row(y - 1)[x];
                const int at = (int)tta_index(k, x, y, W, H);
                const int vx = at % v.w;
                const int vy = at / v.w;
                const float p0 = v.row(vy)[vx + 1] - v.row(vy)[vx - 1];
                const float p1 = v.row(vy + 1)[vx] - v.row(vy - 1)[vx];
                float fx, fy;
                tta_flow_from_variant(k, p0, p1, fx, fy);
                EXPECT_EQ(fx, gx) << "variant " << k << " at " << x << "," << y;
                EXPECT_EQ(fy, gy) << "variant " << k << " at " << x << "," << y;
            }
        }
    }
}

// Eight flows of `planes` planes that are the exact transforms of one field
// (mask plane m the same everywhere in every variant).
static void transformed_flows(int W, int H, int planes, ncnn::Mat flows[8])
{
    auto field = [](int pair, int y, int x, float& fx, float& fy) {
        fx = 0.25f * x - 0.5f * y + pair;
        fy = 0.125f * x * y - 1.f - pair;
    };
    for (int k = 0; k < 8; k++)
    {
        flows[k].create(tta_width(k, W, H), tta_height(k, W, H), planes, (size_t)4u);
        for (int y = 0; y < H; y++)
        {
            for (int x = 0; x < W; x++)
            {
                const ptrdiff_t at = tta_index(k, x, y, W, H);
                for (int pair = 0; 2 * pair + 1 < planes && pair < 2; pair++)
                {
                    float fx, fy;
                    field(pair, y, x, fx, fy);
                    float* p0 = flows[k].channel(2 * pair);
                    float* p1 = flows[k].channel(2 * pair + 1);
                    tta_flow_to_variant(k, fx, fy, p0[at], p1[at]);
                }
                if (planes == 5)
                    ((float*)flows[k].channel(4))[at] = 0.75f + x - y;
            }
        }
    }
}

TEST(TtaFlowAveraging, ExactTransformsStayAsTheyAre)
{
    for (int planes : {2, 4, 5})
    {
        SCOPED_TRACE(planes);
        ncnn::Mat flows[8];
        ncnn::Mat copies[8];
        transformed_flows(6, 4, planes, flows);
        for (int k = 0; k < 8; k++)
            copies[k] = flows[k].clone();
        ASSERT_TRUE(tta_flows_match(flows));
        average_tta_flows(flows, 3);
        for (int k = 0; k < 8; k++)
            for (int p = 0; p < planes; p++)
                EXPECT_EQ(plane_values(flows[k], p), plane_values(copies[k], p)) << "variant " << k << " plane " << p;
    }
}

TEST(TtaFlowAveraging, UntransformedConstantCancelsButTheMaskStays)
{
    const int W = 4;
    const int H = 3;
    ncnn::Mat flows[8];
    for (int k = 0; k < 8; k++)
    {
        flows[k] = make_planes(tta_width(k, W, H), tta_height(k, W, H), 5,
                               [](int c, int, int) { return c == 4 ? 0.625f : 1.5f + c; });
    }
    average_tta_flows(flows, 2);
    for (int k = 0; k < 8; k++)
    {
        for (int p = 0; p < 4; p++)
            EXPECT_EQ(plane_values(flows[k], p), std::vector<float>(W * H, 0.f)) << k << " " << p;
        EXPECT_EQ(plane_values(flows[k], 4), std::vector<float>(W * H, 0.625f)) << k;
    }
}

TEST(TtaFlowAveraging, SecondPassChangesNothing)
{
    const int W = 5;
    const int H = 3;
    ncnn::Mat flows[8];
    for (int k = 0; k < 8; k++)
    {
        flows[k] = make_planes(tta_width(k, W, H), tta_height(k, W, H), 4,
                               [k](int c, int y, int x) { return (float)((k * 7 + c * 3 + y * 5 + x) % 11) - 4.f; });
    }
    average_tta_flows(flows, 4);
    ncnn::Mat once[8];
    for (int k = 0; k < 8; k++)
        once[k] = flows[k].clone();
    average_tta_flows(flows, 4);
    for (int k = 0; k < 8; k++)
        for (int p = 0; p < 4; p++)
            EXPECT_EQ(plane_values(flows[k], p), plane_values(once[k], p));
}

TEST(TtaFlowAveraging, MismatchedVariantShapesAreRefused)
{
    ncnn::Mat flows[8];
    transformed_flows(6, 4, 2, flows);
    flows[5] = make_planes(6, 4, 2, [](int, int, int) { return 0.f; }); // not transposed
    EXPECT_FALSE(tta_flows_match(flows));
    transformed_flows(6, 4, 2, flows);
    flows[2] = make_planes(6, 4, 4, [](int, int, int) { return 0.f; }); // other plane count
    EXPECT_FALSE(tta_flows_match(flows));
}

TEST(TemporalMerge, TwoPlanes)
{
    // f and -f: f stays; f and f: zero
    ncnn::Mat f = make_planes(3, 2, 2, [](int c, int y, int x) { return c + 0.5f * x - y; });
    ncnn::Mat r = make_planes(3, 2, 2, [](int c, int y, int x) { return -(c + 0.5f * x - y); });
    const ncnn::Mat f0 = f.clone();
    merge_temporal_flows(f, r, 2);
    for (int p = 0; p < 2; p++)
    {
        EXPECT_EQ(plane_values(f, p), plane_values(f0, p));
        std::vector<float> neg = plane_values(f0, p);
        for (float& v : neg)
            v = -v;
        EXPECT_EQ(plane_values(r, p), neg);
    }

    ncnn::Mat same = f0.clone();
    ncnn::Mat same_r = f0.clone();
    merge_temporal_flows(same, same_r, 1);
    EXPECT_EQ(plane_values(same, 0), std::vector<float>(6, 0.f));
    EXPECT_EQ(plane_values(same, 1), std::vector<float>(6, 0.f));
}

TEST(TemporalMerge, FourAndFivePlanesCrosswise)
{
    for (int planes : {4, 5})
    {
        SCOPED_TRACE(planes);
        // one pixel: f = (1, 2, 3, 4, 5), r = (10, 20, 30, 40, 50)
        ncnn::Mat f = make_planes(1, 1, planes, [](int c, int, int) { return c + 1.f; });
        ncnn::Mat r = make_planes(1, 1, planes, [](int c, int, int) { return 10.f * (c + 1); });
        merge_temporal_flows(f, r, 1);
        const float a = (1 + 30) * 0.5f, b = (2 + 40) * 0.5f, c = (3 + 10) * 0.5f, d = (4 + 20) * 0.5f;
        const float fwant[5] = {a, b, c, d, (5 - 50) * 0.5f};
        const float rwant[5] = {c, d, a, b, -(5 - 50) * 0.5f};
        for (int p = 0; p < planes; p++)
        {
            EXPECT_EQ(f.channel(p)[0], fwant[p]) << p;
            EXPECT_EQ(r.channel(p)[0], rwant[p]) << p;
        }

        // the swapped pair's flow exchanged (and mask negated) leaves both as they are
        ncnn::Mat g = make_planes(2, 2, planes, [](int c, int y, int x) { return c * 1.5f + x - 2.f * y; });
        ncnn::Mat s = make_planes(2, 2, planes, [planes](int c, int y, int x) {
            const int from = c < 4 ? (c + 2) % 4 : 4;
            const float v = from * 1.5f + x - 2.f * y;
            return c == 4 ? -v : v;
        });
        const ncnn::Mat g0 = g.clone();
        const ncnn::Mat s0 = s.clone();
        merge_temporal_flows(g, s, 3);
        for (int p = 0; p < planes; p++)
        {
            EXPECT_EQ(plane_values(g, p), plane_values(g0, p)) << p;
            EXPECT_EQ(plane_values(s, p), plane_values(s0, p)) << p;
        }
    }
}

// BGR bytes of a w x h frame with value(c, y, x) in plane c (R, G, B), that
// is in byte 2 - c of each pixel.
template<class F>
static std::vector<unsigned char> make_bgr(int w, int h, F value)
{
    std::vector<unsigned char> bgr((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                bgr[((size_t)y * w + x) * 3 + 2 - c] = (unsigned char)value(c, y, x);
    return bgr;
}

TEST(PadNormalised, TinyFrameLandsTopLeft)
{
    const std::vector<unsigned char> frame = make_bgr(1, 1, [](int c, int, int) { return 10 * (c + 1); });
    ncnn::Mat padded;
    ASSERT_EQ(pad_normalised(frame.data(), 1, 1, 32, 32, padded, 0, 4), 0);
    ASSERT_EQ(padded.w, 32);
    ASSERT_EQ(padded.h, 32);
    ASSERT_EQ(padded.c, 3);
    for (int c = 0; c < 3; c++)
    {
        std::vector<float> want(32 * 32, 0.f);
        want[0] = 10.f * (c + 1) * (1.f / 255.f);
        EXPECT_EQ(plane_values(padded, c), want);
    }

    ncnn::Mat variants[8];
    ASSERT_EQ(make_tta_variants(padded, variants, 0, 2), 0);
    EXPECT_EQ(((const float*)variants[1].channel(2))[31], 30.f * (1.f / 255.f));
    EXPECT_EQ(((const float*)variants[2].channel(2))[1023], 30.f * (1.f / 255.f));
}

TEST(PadNormalised, RowsAndColumnsBeyondTheFrameAreZero)
{
    // 33 x 1 padded to 64 x 32
    const std::vector<unsigned char> frame = make_bgr(33, 1, [](int c, int, int x) { return x + c; });
    ncnn::Mat padded;
    ASSERT_EQ(pad_normalised(frame.data(), 33, 1, 64, 32, padded, 0, 3), 0);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 64; x++)
                EXPECT_EQ(padded.channel(c).row(y)[x], y == 0 && x < 33 ? (x + c) * (1.f / 255.f) : 0.f);
}

// Every byte value b becomes b times the float nearest 1/255, as ncnn's
// from_pixels followed by that product makes it.
TEST(PadNormalised, EveryByteAsFromPixelsMakesIt)
{
    const std::vector<unsigned char> frame =
        make_bgr(256, 2, [](int c, int y, int x) { return (x + 85 * c + y) % 256; });
    ncnn::Mat padded;
    ASSERT_EQ(pad_normalised(frame.data(), 256, 2, 256, 32, padded, 0, 2), 0);
    const ncnn::Mat planes = ncnn::Mat::from_pixels(frame.data(), ncnn::Mat::PIXEL_BGR2RGB, 256, 2);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 256; x++)
                ASSERT_EQ(padded.channel(c).row(y)[x], planes.channel(c).row(y)[x] * (1.f / 255.f)) << c << " " << x;
}

// Bytes of the crop of n outputs equal to o everywhere (and n reversed ones
// equal to *q), summed as the engine sums them.
static std::vector<unsigned char> crop_bytes(float o, const float* q, int n)
{
    const int W = 64;
    const int H = 32;
    ncnn::Mat sum;
    ncnn::Mat reversed_sum;
    for (int k = 0; k < n; k++)
    {
        const int vw = tta_width(k, W, H);
        const int vh = tta_height(k, W, H);
        const ncnn::Mat output = make_planes(vw, vh, 3, [o](int, int, int) { return o; });
        EXPECT_EQ(add_to_crop_sum(output, k, 33, 5, sum, 0, 2), 0);
        if (q)
        {
            const ncnn::Mat reversed = make_planes(vw, vh, 3, [q](int, int, int) { return *q; });
            EXPECT_EQ(add_to_crop_sum(reversed, k, 33, 5, reversed_sum, 0, 2), 0);
        }
    }
    std::vector<unsigned char> bytes(33 * 5 * 3);
    crop_sums_to_bytes(sum, q ? &reversed_sum : 0, n, bytes.data(), 2);
    return bytes;
}

TEST(CropScaled, RoundsHalvesUpAndClamps)
{
    struct Case
    {
        float o;
        unsigned char byte;
    };
    const Case cases[] = {{0.5f, 128}, {0.3f, 77}, {-0.01f, 0}, {1.01f, 255}, {0.f, 0}, {1.f, 255}, {7.f / 255.f, 7}};
    for (const Case& cs : cases)
    {
        for (int n : {1, 8})
        {
            // 0.3 * 255 + 0.5 is 77 by a hair: the sum of eight may fall below
            if (n == 8 && cs.o == 0.3f)
                continue;
            const std::vector<unsigned char> bytes = crop_bytes(cs.o, 0, n);
            EXPECT_EQ(bytes, std::vector<unsigned char>(bytes.size(), cs.byte)) << cs.o << " n " << n;
        }
    }
    // temporal: the mean of the two outputs
    const float q = 0.2f;
    const std::vector<unsigned char> bytes = crop_bytes(0.3f, &q, 8);
    EXPECT_EQ(bytes, std::vector<unsigned char>(bytes.size(), 64)); // 0.25 * 255 + 0.5
}

// The crop reads the top-left of each variant in its own orientation: the
// 100 x 60 frame in 128 x 64 variants, variant 4 at row x, column y and
// variant 6 at row 127 - x, column 63 - y.
TEST(CropScaled, ReadsEachVariantThroughItsMap)
{
    const int W = 128;
    const int H = 64;
    auto mark = [](int y, int x) { return (float)(((x * 7 + y * 3) % 200) + 20) / 255.f; };
    for (int probe : {4, 6})
    {
        SCOPED_TRACE(probe);
        ncnn::Mat outputs[8];
        for (int k = 0; k < 8; k++)
            outputs[k] = make_planes(tta_width(k, W, H), tta_height(k, W, H), 3, [](int, int, int) { return 0.f; });
        for (int y = 0; y < 60; y++)
        {
            for (int x = 0; x < 100; x++)
            {
                const int row = probe == 4 ? x : 127 - x;
                const int col = probe == 4 ? y : 63 - y;
                for (int c = 0; c < 3; c++)
                    outputs[probe].channel(c).row(row)[col] = 8.f * mark(y, x);
            }
        }
        ncnn::Mat sum;
        for (int k = 0; k < 8; k++)
            ASSERT_EQ(add_to_crop_sum(outputs[k], k, 100, 60, sum, 0, 4), 0);
        ASSERT_EQ(sum.w, 100);
        ASSERT_EQ(sum.h, 60);
        for (int y = 0; y < 60; y++)
            for (int x = 0; x < 100; x++)
                ASSERT_EQ(sum.channel(1).row(y)[x], 8.f * mark(y, x)) << x << "," << y;

        // and into bytes through the mean: plane 1 (G) is byte 1
        std::vector<unsigned char> bytes(100 * 60 * 3);
        crop_sums_to_bytes(sum, 0, 8, bytes.data(), 3);
        for (int y = 0; y < 60; y++)
            for (int x = 0; x < 100; x++)
                ASSERT_EQ(bytes[((size_t)y * 100 + x) * 3 + 1], (int)(8.f * mark(y, x) * 0.125f * 255.f + 0.5f))
                    << x << "," << y;
    }
}

// Sums in variant order, then scaled: the same floats as one loop over the
// eight outputs, so the bytes are those of a sum written out in full.
TEST(CropScaled, SumsInVariantOrder)
{
    const int W = 32;
    const int H = 32;
    const float values[8] = {0.1f, 0.7f, 1e-3f, 0.33f, 0.9f, 1e-7f, 0.45f, 0.61f};
    ncnn::Mat sum;
    for (int k = 0; k < 8; k++)
    {
        const float v = values[k];
        ASSERT_EQ(add_to_crop_sum(make_planes(W, H, 3, [v](int, int, int) { return v; }), k, 7, 3, sum, 0, 2), 0);
    }
    float whole = values[0];
    for (int k = 1; k < 8; k++)
        whole += values[k];
    EXPECT_EQ(sum.channel(2).row(2)[6], whole);
}

// What the bytes are made of, value by value: within the int range those of
// ncnn's to_pixels on the same scaled values (truncation toward zero, then
// clamping); beyond it, where to_pixels' conversion is undefined, 0 below
// and 255 above, and 0 for NaN.
TEST(CropScaled, BytesAreThoseOfToPixels)
{
    const float values[] = {-300.f, -0.99f, -0.f, 0.f, 0.49f, 0.5f, 1.f / 255.f, 0.3f, 0.999f, 1.f, 1.002f, 8e6f};
    const int w = (int)(sizeof(values) / sizeof(values[0]));
    const ncnn::Mat sum =
        make_planes(w, 1, 3, [&](int c, int, int x) { return c == 1 ? values[x] : values[w - 1 - x]; });
    std::vector<unsigned char> bytes((size_t)w * 3);
    crop_sums_to_bytes(sum, 0, 1, bytes.data(), 1);

    ncnn::Mat scaled = make_planes(w, 1, 3, [&](int c, int, int x) { return sum.channel(c).row(0)[x] * 255.f + 0.5f; });
    std::vector<unsigned char> want((size_t)w * 3);
    scaled.to_pixels(want.data(), ncnn::Mat::PIXEL_RGB2BGR);
    EXPECT_EQ(bytes, want);

    const float beyond[] = {-1e30f, -INFINITY, NAN, 3e9f, INFINITY};
    const unsigned char beyond_bytes[] = {0, 0, 0, 255, 255};
    const ncnn::Mat far = make_planes(5, 1, 3, [&](int, int, int x) { return beyond[x]; });
    std::vector<unsigned char> far_bytes(5 * 3);
    crop_sums_to_bytes(far, 0, 1, far_bytes.data(), 1);
    for (int x = 0; x < 5; x++)
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(far_bytes[x * 3 + b], beyond_bytes[x]) << beyond[x];
}
