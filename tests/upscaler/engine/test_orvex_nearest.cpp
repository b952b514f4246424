// Nearest-neighbour models: the engine's pre- and post-processing, tiling and
// transfers must reproduce the input bytes exactly, scaled, in every storage
// variant; BGRA alpha passes unchanged at scale 1 and is resized bicubically
// tile by tile otherwise (scale 5 goes through a layer made for the call).
#include <gtest/gtest.h>

#include "engine_fixtures.h"

struct NearestCase
{
    int scale;
    StorageVariant variant;
    int channels;
    bool tta;
};

static void PrintTo(const NearestCase& tc, std::ostream* os)
{
    *os << "x" << tc.scale << " " << variant_name(tc.variant) << " " << tc.channels << " channels" << (tc.tta ? " tta" : "");
}

class OrvexNearest : public ::testing::TestWithParam<NearestCase>
{
};

TEST_P(OrvexNearest, ReproducesScaledPixels)
{
    const NearestCase& tc = GetParam();
    // 2 x 2 tiles, the last column 8 wide and the last row 4 high
    const int w = 40, h = 36, tilesize = 32, margin = 10;

    std::unique_ptr<Orvex> engine = make_engine(nearest_model(tc.scale), "nearest", {tc.variant, tc.tta, tc.scale, tilesize, margin});
    ASSERT_TRUE(engine);

    const Image in = random_image(w, h, tc.channels, 1 + tc.scale);
    Image out;
    ASSERT_EQ(run_engine(*engine, in, out), 0);

    const Image expected = nearest_reference(in, tc.scale, tilesize);
    EXPECT_EQ(max_byte_difference(out, expected, true), 0) << "colours";
    if (tc.channels == 4)
    {
        // exact at scale 1; bicubic coefficients are kept in the storage precision
        const int tolerance = tc.scale == 1 ? 0 : 1;
        EXPECT_LE(max_byte_difference(out, expected), tolerance) << "alpha";
    }
}

static std::vector<NearestCase> nearest_cases()
{
    std::vector<NearestCase> cases;
    for (int scale = 1; scale <= 5; scale++)
        for (StorageVariant variant : {VARIANT_PLAIN, VARIANT_FP16S, VARIANT_INT8S})
            for (int channels : {3, 4})
                cases.push_back({scale, variant, channels, false});
    for (StorageVariant variant : {VARIANT_PLAIN, VARIANT_FP16S, VARIANT_INT8S})
        cases.push_back({2, variant, 4, true});
    for (int channels : {3, 4})
        cases.push_back({2, VARIANT_NO_FP16_STORAGE, channels, false});
    return cases;
}

static std::string nearest_case_name(const ::testing::TestParamInfo<NearestCase>& info)
{
    const NearestCase& tc = info.param;
    return "x" + std::to_string(tc.scale) + "_" + variant_name(tc.variant) + (tc.channels == 3 ? "_bgr" : "_bgra") + (tc.tta ? "_tta" : "");
}

INSTANTIATE_TEST_SUITE_P(Engine, OrvexNearest, ::testing::ValuesIn(nearest_cases()), nearest_case_name);
