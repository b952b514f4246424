// The lattix options read in-process: the model-generation table with its
// size multiples, and the values that the checks then judge.
#include <gtest/gtest.h>

#include <wchar.h>

#include <string>
#include <vector>

#include "model_generation.h"
#include "options.h"

namespace {

// One model name and the result expected for it; generation and size_multiple are compared only
// when known is true, so the 0 and 32 in the unknown rows are fillers.
struct GenerationCase
{
    const wchar_t* modeldir;
    bool known;
    int generation;
    int size_multiple;
};

TEST(LattixModelGeneration, FirstMatchingNameDecides)
{
    // A name matches anywhere in the path and by case: my-lattix-model falls to generation 1 with
    // multiple 32, while Lattix-v4 is unknown. Several rows hold two names at once to pin the
    // order of the tests, so changing that order changes their results.
    const GenerationCase cases[] = {
        {L"lattix-v2.3", true, 2, 32},
        {L"models/lattix-v3.1", true, 2, 32},
        {L"lattix-v3.6", true, 4, 32},
        {L"lattix-v3.9-heavy", true, 4, 32},
        {L"lattix-v4.6", true, 4, 32},
        {L"lattix-v4.25", true, 4, 64},
        {L"lattix-v4.25-lite", true, 4, 128},
        {L"lattix-v4.26", true, 4, 64},
        {L"lattix-v4.26-lattix-v4.25-lite", true, 4, 64}, // the last test that matches wins
        {L"lattix-v5.0", true, 4, 32},
        {L"lattix-v5-lattix-v4.25", true, 4, 64},  // rule 5 is tried before rule 6, and matches
        {L"lattix-v2-lattix-v4.6", true, 2, 32},   // the earlier rule wins
        {L"/opt/lattix", true, 1, 32},
        {L"my-lattix-model", true, 1, 32},
        {L"mymodel", false, 0, 32},
        {L"Lattix-v4", false, 0, 32},
    };
    for (const GenerationCase& c : cases)
    {
        // Narrows the name one character at a time for the failure trace, which works because the
        // names here are plain ASCII.
        SCOPED_TRACE(std::string(c.modeldir, c.modeldir + wcslen(c.modeldir)));
        const ModelGeneration g = choose_model_generation(c.modeldir);
        EXPECT_EQ(g.known, c.known);
        if (!c.known)
            continue;
        EXPECT_EQ(g.generation, c.generation);
        EXPECT_EQ(g.size_multiple, c.size_multiple);
    }
}

// Parses args behind a program name, as a real command line has it. EXPECT rather than ASSERT,
// since a fatal assertion cannot be used in a function that returns a value.
Options parsed(const std::vector<std::wstring>& args)
{
    std::vector<std::wstring> argv = {L"lattix"};
    argv.insert(argv.end(), args.begin(), args.end());
    Options opt;
    EXPECT_EQ(parse_options(argv, opt), PARSE_OK);
    return opt;
}

TEST(LattixOptions, Defaults)
{
    const Options opt = parsed({});
    EXPECT_EQ(opt.numframe, 0);
    // Exact comparison holds because 0.5 has an exact binary form, as do 0.25, 99.5 and 100 in
    // these tests.
    EXPECT_EQ(opt.timestep, 0.5f);
    EXPECT_EQ(opt.modeldir, L"lattix-v2.3");
    EXPECT_TRUE(opt.gpuid.empty());
    EXPECT_EQ(opt.jobs_load, 1);
    EXPECT_TRUE(opt.jobs_proc.empty());
    EXPECT_EQ(opt.jobs_save, 2);
    EXPECT_EQ(opt.pattern, L"%08d.png");
    EXPECT_EQ(opt.quality, 100.f);
}

TEST(LattixOptions, ThreadCountsPerGpu)
{
    // The colons part load, processing and save, and the commas part the GPUs: 2 to load, 1 on
    // each of the two GPUs, 3 to save.
    const Options opt = parsed({L"-j", L"2:1,1:3", L"-g", L"0,1"});
    EXPECT_EQ(opt.jobs_load, 2);
    EXPECT_EQ(opt.jobs_proc, (std::vector<int>{1, 1}));
    EXPECT_EQ(opt.jobs_save, 3);
    EXPECT_EQ(opt.gpuid, (std::vector<int>{0, 1}));
    EXPECT_FALSE(opt.jobs_invalid);
}

TEST(LattixOptions, ThreadCountsScanStopsAtTheFirstMismatch)
{
    Options opt = parsed({L"-j", L"3:2"}); // no second ':': save keeps its default
    EXPECT_EQ(opt.jobs_load, 3);
    EXPECT_EQ(opt.jobs_proc, std::vector<int>{2});
    EXPECT_EQ(opt.jobs_save, 2);

    opt = parsed({L"-j", L"x:2:5"}); // load unread, so is save
    EXPECT_EQ(opt.jobs_load, 1);
    EXPECT_EQ(opt.jobs_save, 2);

    // A bad thread count does not fail the parse: parsed() still expects PARSE_OK, and only
    // jobs_invalid tells of it.
    opt = parsed({L"-j", L"4"});
    EXPECT_TRUE(opt.jobs_invalid);
}

TEST(LattixOptions, ValuesAsTheCLibraryReadsThem)
{
    // The -1 after -g is taken as its value, not as an option.
    const Options opt = parsed({L"-n", L"12abc", L"-s", L"0.25x", L"-q", L"99.5", L"-g", L"-1", L"-W", L" 64", L"-xz"});
    EXPECT_EQ(opt.numframe, 12);
    EXPECT_EQ(opt.timestep, 0.25f);
    EXPECT_EQ(opt.quality, 99.5f);
    EXPECT_EQ(opt.gpuid, std::vector<int>{-1});
    EXPECT_EQ(opt.width, 64);
    EXPECT_EQ(opt.spatial_tta, 1);
    EXPECT_EQ(opt.temporal_tta, 0); // -xz is -x
}

TEST(LattixOptions, ListStopsTheParse)
{
    // Calls parse_options directly because parsed() expects PARSE_OK. The -bogus after -l must not
    // alter the result.
    std::vector<std::wstring> argv = {L"lattix", L"-x", L"-l", L"-bogus"};
    Options opt;
    EXPECT_EQ(parse_options(argv, opt), PARSE_LIST_GPUS);
}

} // namespace
