// lattix's directory mode against careless runs: an output directory that is
// the input directory under any spelling is refused before anything is
// written, and a huge frame count costs no memory of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix_scratch_test.h"

namespace {

class LattixDirectoryGuard : public LattixScratchTest
{
protected:
    // count frames named as the default pattern names outputs, so that the
    // run's outputs meet its inputs
    void write_numbered_frames(int count)
    {
        dir.mkdir("d");
        for (int i = 0; i < count; i++)
        {
            char name[32];
            snprintf(name, sizeof(name), "d/%08d.png", i);
            ASSERT_TRUE(write_frame_png(name, random_frame(9, 7, 40 + i)));
            inputs.push_back(read_file(dir.path(name)));
        }
    }

    std::vector<std::string> inputs; // the frames' bytes as written
};

TEST_F(LattixDirectoryGuard, OutputOverInputsIsRefusedAndNothingIsTouched)
{
    write_numbered_frames(6);
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));

    for (const char* outputdir : {"d", "./d/", "d/../d"})
    {
        const RunResult r = run_lattix({"-i", "d", "-o", outputdir, "-m", "lattix-v4-fixture"});
        EXPECT_EQ(r.status, 255) << outputdir;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{"output " + std::string(outputdir) + "/00000001.png would overwrite input d/00000001.png"});

        std::vector<std::string> names = dir.entries("d");
        EXPECT_EQ(names.size(), inputs.size()) << outputdir;
        for (size_t i = 0; i < inputs.size(); i++)
        {
            char name[32];
            snprintf(name, sizeof(name), "d/%08d.png", (int)i);
            EXPECT_EQ(read_file(dir.path(name)), inputs[i]) << name;
        }
    }
}

TEST_F(LattixDirectoryGuard, OutputIntoASubdirectoryOfTheInputRuns)
{
    write_numbered_frames(2);
    dir.mkdir("d/out");
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));

    const RunResult r = run_lattix({"-i", "d", "-o", "d/out", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});
    EXPECT_EQ(dir.entries("d/out").size(), 4u);
}

TEST_F(LattixDirectoryGuard, HugeFrameCountRunsInLittleMemory)
{
    // Two billion outputs: the run starts working at once and its memory
    // stops growing once it does; it is stopped after a while. (Jobs built
    // up front took about 1 KB each, gigabytes within seconds.) The CPU
    // entry keeps the figures those of our own code: under the sanitizers,
    // the Vulkan driver's allocations grow their bookkeeping frame by frame.
    dir.mkdir("in");
    dir.mkdir("out");
    ASSERT_TRUE(write_frame_png("in/a.png", random_frame(8, 8, 1)));
    ASSERT_TRUE(write_frame_png("in/b.png", random_frame(8, 8, 2)));
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));

    const double seconds = 10;
    RunOptions options;
    options.stop_after_seconds = seconds;
    options.memory_limit_kb = 2 * 1024 * 1024;
    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "2000000000", "-m", "lattix-v4-fixture", "-g", "-1"}, options);
    EXPECT_TRUE(r.stopped) << "status " << r.status << "\n" << r.err;
    EXPECT_FALSE(r.memory_exceeded);

    // the second half of the run adds next to nothing
    long halfway_kb = 0;
    for (const auto& sample : r.rss_samples)
        if (sample.first <= seconds / 2)
            halfway_kb = sample.second;
    EXPECT_LT(r.max_rss_kb - halfway_kb, 64 * 1024) << "peak " << r.max_rss_kb << " KiB, " << halfway_kb << " KiB halfway";
    // it was making frames, not lists
    EXPECT_GT(dir.entries("out").size(), 4u);
}

} // namespace
