// A model with spatial context (three 3x3 convolutions, receptive radius 3,
// then x2): the margins must carry the image's own neighbours between tiles
// and mirror only beyond its edges, so tiled output equals the whole image as
// one tile and the CPU reference; with TTA the eight variants are averaged.
#include <gtest/gtest.h>

#include "engine_fixtures.h"

struct ContextCase
{
    StorageVariant variant;
    bool tta;
    int tilesize;
    int margin;
};

class OrvexContext : public ::testing::TestWithParam<ContextCase>
{
};

static void PrintTo(const ContextCase& tc, std::ostream* os)
{
    *os << variant_name(tc.variant) << (tc.tta ? " tta" : "") << " tilesize " << tc.tilesize << " margin " << tc.margin;
}

TEST_P(OrvexContext, TilesMatchWholeImageAndReference)
{
    const ContextCase& tc = GetParam();
    const int w = 40, h = 30;
    const Image in = random_image(w, h, 3, 5);

    std::unique_ptr<Orvex> engine = make_engine(context_model(), "context", {tc.variant, tc.tta, 2, tc.tilesize, tc.margin});
    ASSERT_TRUE(engine);
    Image tiled;
    ASSERT_EQ(run_engine(*engine, in, tiled), 0);

    engine->tilesize = 64; // the whole image as one tile
    Image whole;
    ASSERT_EQ(run_engine(*engine, in, whole), 0);

    // within 1: fp16 storage rounds every activation, and the float path
    // sums in another order than the CPU
    const Image expected = context_reference(in, tc.tta);
    EXPECT_LE(max_byte_difference(tiled, whole), 1);
    EXPECT_LE(max_byte_difference(whole, expected), 1);
    EXPECT_LE(max_byte_difference(tiled, expected), 1);
}

static std::vector<ContextCase> context_cases()
{
    std::vector<ContextCase> cases;
    for (StorageVariant variant : {VARIANT_PLAIN, VARIANT_FP16S, VARIANT_INT8S})
    {
        // narrow last columns and rows (40 = 2 x 16 + 8, 30 = 16 + 14; 13: 1 and 4),
        // a margin just wide enough, and tiles smaller than the margin
        cases.push_back({variant, false, 16, 10});
        cases.push_back({variant, false, 13, 3});
        cases.push_back({variant, false, 7, 10});
        cases.push_back({variant, true, 16, 10});
    }
    cases.push_back({VARIANT_NO_FP16_STORAGE, false, 16, 10});
    cases.push_back({VARIANT_NO_FP16_STORAGE, true, 16, 10});
    return cases;
}

static std::string context_case_name(const ::testing::TestParamInfo<ContextCase>& info)
{
    const ContextCase& tc = info.param;
    return std::string(variant_name(tc.variant)) + (tc.tta ? "_tta" : "") + "_tile" + std::to_string(tc.tilesize) + "_margin" + std::to_string(tc.margin);
}

INSTANTIATE_TEST_SUITE_P(Engine, OrvexContext, ::testing::ValuesIn(context_cases()), context_case_name);
