// Tiny images, progress lines, concurrent calls and failures.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.h"
#include "gpu.h"
#include "unicode.h"

// Images narrower or lower than the margin need the mirror repeated; nothing
// may be read or written outside the exact-size buffers.
struct TinyCase
{
    // The tests fix tile size 32 and margin 10, so the cases vary only storage, tta and the source
    // size.
    StorageVariant variant;
    bool tta;
    int w;
    int h;
};

static void PrintTo(const TinyCase& tc, std::ostream* os)
{
    *os << variant_name(tc.variant) << (tc.tta ? " tta " : " ") << tc.w << "x" << tc.h;
}

class OrvexTiny : public ::testing::TestWithParam<TinyCase>
{
};

TEST_P(OrvexTiny, ContextModelMirrorsRepeatedly)
{
    const TinyCase& tc = GetParam();
    // Tile size 32 exceeds every case, so the image is one tile and its margin is all mirror. A
    // mirrored row of 3 pixels repeats every 4 columns, so a margin of 10 runs through it more
    // than twice.
    std::unique_ptr<Orvex> engine = make_engine(context_model(), "tiny_context", {tc.variant, tc.tta, 2, 32, 10});
    ASSERT_TRUE(engine);

    const Image in = random_image(tc.w, tc.h, 3, 3);
    Image out;
    ASSERT_EQ(run_engine(*engine, in, out), 0);
    EXPECT_LE(max_byte_difference(out, context_reference(in, tc.tta)), 1);
}

TEST_P(OrvexTiny, AlphaOfTinyTilesIsResized)
{
    const TinyCase& tc = GetParam();
    // With a scale above 1 the alpha is really resized, not just copied.
    const int scale = 3;
    std::unique_ptr<Orvex> engine = make_engine(nearest_model(scale), "tiny_nearest", {tc.variant, tc.tta, scale, 32, 10});
    ASSERT_TRUE(engine);

    const Image in = random_image(tc.w, tc.h, 4, 4);
    Image out;
    ASSERT_EQ(run_engine(*engine, in, out), 0);
    const Image expected = nearest_reference(in, scale, 32);
    // The colours must match exactly, so alpha is left out here; the next check takes in all four
    // channels and allows the resized alpha to differ by 1.
    EXPECT_EQ(max_byte_difference(out, expected, true), 0);
    EXPECT_LE(max_byte_difference(out, expected), 1);
}

static std::vector<TinyCase> tiny_cases()
{
    std::vector<TinyCase> cases;
    for (StorageVariant variant : {VARIANT_PLAIN, VARIANT_FP16S, VARIANT_INT8S})
    {
        // One pixel leaves nothing to mirror but itself. 9x2 has one side just below the margin of
        // 10 and one far below it, and the tta case is not square, so that mixing up width and
        // height in a transposed run would show.
        cases.push_back({variant, false, 1, 1});
        cases.push_back({variant, false, 3, 5});
        cases.push_back({variant, false, 9, 2});
        cases.push_back({variant, true, 5, 3});
    }
    return cases;
}

static std::string tiny_case_name(const ::testing::TestParamInfo<TinyCase>& info)
{
    const TinyCase& tc = info.param;
    // Test names must be unique within the suite, so variant, tta and size all go in, ending for
    // example in _tta_5x3.
    return std::string(variant_name(tc.variant)) + (tc.tta ? "_tta_" : "_") + std::to_string(tc.w) + "x" + std::to_string(tc.h);
}

INSTANTIATE_TEST_SUITE_P(Engine, OrvexTiny, ::testing::ValuesIn(tiny_cases()), tiny_case_name);

// A 2 x 2 grid prints one line per tile before it, none when quiet.
TEST(OrvexProgress, OneLinePerTileUnlessQuiet)
{
    for (bool tta : {false, true})
    {
        // 40 x 30 in tiles of 20 gives two columns and two rows, the last row 10 high, so each
        // tile is a quarter of the work.
        std::unique_ptr<Orvex> engine = make_engine(nearest_model(2), "progress", {VARIANT_INT8S, tta, 2, 20, 10});
        ASSERT_TRUE(engine);
        const Image in = random_image(40, 30, 3, 6);
        Image out;

        engine->quiet = false;
        testing::internal::CaptureStderr();
        int ret = run_engine(*engine, in, out);
        // Reading the captured text also ends the capture, which must happen before the next one
        // starts. The last line is 75% because a line comes before its tile, not after it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "0.00%\n25.00%\n50.00%\n75.00%\n") << "tta " << tta;
        EXPECT_EQ(ret, 0);

        engine->quiet = true;
        testing::internal::CaptureStderr();
        ret = run_engine(*engine, in, out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "tta " << tta;
        EXPECT_EQ(ret, 0);
    }
}

// Threads sharing one engine take their own allocators and command buffers.
TEST(OrvexThreads, ConcurrentCallsGiveTheSameBytes)
{
    for (bool tta : {false, true})
    {
        // 40 x 30 in tiles of 16 makes 3 x 2 tiles, so each call goes through several tiles while
        // the others run.
        std::unique_ptr<Orvex> engine = make_engine(context_model(), "threads", {VARIANT_INT8S, tta, 2, 16, 10});
        ASSERT_TRUE(engine);

        const int threads = 4;
        const int rounds = 3;
        std::vector<Image> inputs, expected(threads);
        for (int t = 0; t < threads; t++)
        {
            // Odd threads use four channels and even ones three, each with its own seed, so a
            // result that strays into another call shows as a mismatch.
            inputs.push_back(random_image(40, 30, t % 2 ? 4 : 3, 20 + t));
            // The baseline is made one call at a time on the same engine, before any thread
            // starts; after this loop neither vector changes, so the workers can read both without
            // a lock.
            ASSERT_EQ(run_engine(*engine, inputs[t], expected[t]), 0);
        }

        // Each worker counts only in its own element, so no lock is needed, and the main thread
        // reads the counts after the joins.
        std::vector<int> mismatches(threads, 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
        {
            // t is copied because the loop goes on changing it; everything else is taken by
            // reference and outlives the joins below.
            workers.emplace_back([&, t]() {
                for (int r = 0; r < rounds; r++)
                {
                    Image out;
                    // Exact equality, with no tolerance: the same engine and input must give the
                    // same bytes whatever runs beside them.
                    if (run_engine(*engine, inputs[t], out) != 0 || out.pixels != expected[t].pixels)
                        mismatches[t]++;
                }
            });
        }
        for (std::thread& w : workers)
            w.join();

        for (int t = 0; t < threads; t++)
            EXPECT_EQ(mismatches[t], 0) << "thread " << t << " tta " << tta;
    }
}

// Load failures are reported with the path and returned, never ignored.
TEST(OrvexLoad, MissingOrBrokenModelFilesFail)
{
    std::wstring param_path, bin_path;
    // A valid pair is written first, so that each case below has just one thing wrong with it.
    write_test_model(nearest_model(2), "load", param_path, bin_path);
    const std::wstring missing = wide_from_bytes(::testing::TempDir() + "orvex_no_such_model.param");

    struct LoadCase
    {
        std::wstring param;
        std::wstring bin;
        std::string message;
    };
    // The first two cases name a file that cannot be opened. The third opens, but the weights file
    // stands in the place of the param file, so it is the parsing that fails.
    const LoadCase cases[] = {
        {missing, bin_path, "_wfopen " + bytes_from_wide(missing) + " failed\n"},
        {param_path, missing, "_wfopen " + bytes_from_wide(missing) + " failed\n"},
        {bin_path, bin_path, "load_param " + bytes_from_wide(bin_path) + " failed\n"},
    };
    for (const LoadCase& lc : cases)
    {
        Orvex engine(ncnn::get_default_gpu_index());
        testing::internal::CaptureStderr();
        EXPECT_EQ(engine.load(lc.param, lc.bin), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        // Searching for the message instead of comparing the whole text leaves room for other
        // lines on stderr.
        EXPECT_NE(err.find(lc.message), std::string::npos) << err;

        // an engine that failed to load refuses to process
        engine.scale = 2;
        // make_engine is not used here, so the settings are filled in by hand; with usable values,
        // the failed load is what is left to cause the -1.
        engine.tilesize = 32;
        engine.tile_margin = 10;
        engine.quiet = true;
        Image out;
        // The capture only keeps expected messages out of the test log; their text is not checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_engine(engine, random_image(4, 4, 3, 1), out), -1);
        testing::internal::GetCapturedStderr();
    }
    remove(bytes_from_wide(param_path).c_str());
    remove(bytes_from_wide(bin_path).c_str());
}

// A network whose output does not match the scale, or that has no "output"
// blob, is an error, not garbage.
TEST(OrvexProcess, RejectsMismatchedScaleAndBadImages)
{
    {
        std::vector<ModelLayer> misnamed = nearest_model(2);
        // Only the last layer's output blob is renamed, so the model still loads, as the assertion
        // below requires, and the error appears when the engine asks for "output".
        misnamed.back().tops = {"result"};
        std::unique_ptr<Orvex> engine = make_engine(misnamed, "misnamed", {VARIANT_INT8S, false, 2, 32, 10});
        ASSERT_TRUE(engine);
        Image out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_engine(*engine, random_image(8, 8, 3, 2), out), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("orvex network data -> output failed"), std::string::npos);
    }

    // The network doubles while the engine is told 3, so a side of 8 comes out as 16 where 24 is
    // expected.
    std::unique_ptr<Orvex> engine = make_engine(nearest_model(2), "mismatch", {VARIANT_INT8S, false, 3, 32, 10});
    ASSERT_TRUE(engine);
    Image out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_engine(*engine, random_image(8, 8, 3, 2), out), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");

    // Setting the scale to the network's own removes the first error, so the channel count is the
    // only one left.
    engine->scale = 2;
    Image two_channels = random_image(8, 8, 2, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_engine(*engine, two_channels, out), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}
