// lattix's directory mode against careless runs: an output directory that is
// the input directory under any spelling is refused before anything is
// written, and a huge frame count costs no memory of its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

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

TEST_F(LattixDirectoryGuard, InputLinkToAnOutputNotYetWrittenIsRefused)
{
    // in/z.png is read through the link once out/00000001.png is written
    dir.mkdir("in");
    dir.mkdir("out");
    ASSERT_TRUE(write_frame_png("in/a.png", random_frame(9, 7, 1)));
    ASSERT_TRUE(write_frame_png("in/b.png", random_frame(9, 7, 2)));
    ASSERT_EQ(symlink("../out/00000001.png", dir.path("in/z.png").c_str()), 0);
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));

    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "400", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"output out/00000001.png would overwrite input in/z.png"});
    EXPECT_EQ(dir.entries("out"), std::vector<std::string>{});
}

TEST_F(LattixDirectoryGuard, OutputInPlaceOfALinkPartwayAlongIsRefusedBeforeAnyIsWritten)
{
    // in/z.png -> out/00000002.png -> in/a.png: once out/00000002.png is
    // written over the link, z.png reads it
    dir.mkdir("in");
    dir.mkdir("out");
    ASSERT_TRUE(write_frame_png("in/a.png", random_frame(9, 7, 1)));
    ASSERT_TRUE(write_frame_png("in/b.png", random_frame(9, 7, 2)));
    ASSERT_EQ(symlink("../out/00000002.png", dir.path("in/z.png").c_str()), 0);
    ASSERT_EQ(symlink("../in/a.png", dir.path("out/00000002.png").c_str()), 0);
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));
    const std::string a = read_file(dir.path("in/a.png"));

    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "400", "-j", "1:1:1", "-g", "-1", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"output out/00000002.png would overwrite input in/z.png"});
    // out/ holds the link alone, as it was
    EXPECT_EQ(dir.entries("out"), std::vector<std::string>{"00000002.png"});
    char target[64] = {0};
    EXPECT_EQ(readlink(dir.path("out/00000002.png").c_str(), target, sizeof(target) - 1), 11);
    EXPECT_STREQ(target, "../in/a.png");
    EXPECT_EQ(read_file(dir.path("in/a.png")), a);
}

TEST_F(LattixDirectoryGuard, HardLinkedCopyOfTheInputsRunsAndLeavesThemAlone)
{
    // as cp -al makes it: each output replaces copy/'s link, not d/'s file
    write_numbered_frames(3);
    dir.mkdir("copy");
    for (int i = 0; i < 3; i++)
    {
        char name[32];
        snprintf(name, sizeof(name), "%08d.png", i);
        ASSERT_EQ(link(dir.path(std::string("d/") + name).c_str(), dir.path(std::string("copy/") + name).c_str()), 0);
    }
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));

    const RunResult r = run_lattix({"-i", "d", "-o", "copy", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});
    EXPECT_EQ(dir.entries("copy").size(), 7u); // 00000000.png and the six outputs
    EXPECT_EQ(dir.entries("d").size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++)
    {
        char name[32];
        snprintf(name, sizeof(name), "d/%08d.png", (int)i);
        EXPECT_EQ(read_file(dir.path(name)), inputs[i]) << name;
    }
}

// Lines of text that end with " done", as -v writes one per frame.
size_t frames_done(const std::string& err)
{
    size_t count = 0;
    for (size_t at = err.find(" done\n"); at != std::string::npos; at = err.find(" done\n", at + 1))
        count++;
    return count;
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

    RunOptions options;
    options.stop_after_seconds = 10;
    options.memory_limit_kb = 2 * 1024 * 1024;
    // AddressSanitizer holds up to 256 MB of freed memory back from reuse;
    // a small quarantine keeps the figures those of the program
    const char* asan_options = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":quarantine_size_mb=4");
    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "2000000000", "-m", "lattix-v4-fixture", "-g", "-1", "-v"},
                                   options);
    EXPECT_TRUE(r.stopped) << "status " << r.status << "\n" << r.err.substr(0, 2000);
    EXPECT_FALSE(r.memory_exceeded);

    // it was making frames, not lists
    const size_t done = frames_done(r.err);
    ASSERT_GE(done, 20u);
    // from the tenth frame on, the frames add next to nothing
    long settled_kb = 0;
    for (const RunResult::RssSample& sample : r.rss_samples)
    {
        if (frames_done(r.err.substr(0, sample.err_bytes)) >= 10)
        {
            settled_kb = sample.max_rss_kb;
            break;
        }
    }
    EXPECT_LT(r.max_rss_kb - settled_kb, 64 * 1024)
        << "peak " << r.max_rss_kb << " KiB, " << settled_kb << " KiB at frame 10 of " << done;
}

} // namespace
