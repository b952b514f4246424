// lattix as a user runs it (see as_a_user.h) under a real address-space or
// data limit, at limits safely above what each run takes: the frame is
// written. The run's budget used to set aside 72 MB of address space for
// each thread about to start, and refused the frame at several times what
// the run took; and without the C library held to two heap arenas, every
// thread that allocates maps 64 MB of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "as_a_user.h"
#include "lattix_scratch_test.h"

namespace {

struct LimitCase
{
    const char* name;
    const char* limit; // prlimit's option
    unsigned long long megabytes;
    bool stream; // three 16 x 12 frames and three rows, or the two example frames
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c)
{
    return os << c.name;
}

class LattixAsAUser : public LattixScratchTest, public testing::WithParamInterface<LimitCase>
{
};

TEST_P(LattixAsAUser, WritesTheFrameUnderTheLimit)
{
    const LimitCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    ASSERT_FALSE(prlimit_path().empty()) << "util-linux prlimit is needed";
    ASSERT_FALSE(taskset_path().empty()) << "util-linux taskset is needed";

    const std::string source = LATTIX_SOURCE_DIR;
    std::vector<std::string> argv = {LATTIX_PATH, "-m", source + "/models/lattix-v4-even-blend", "-g", "-1"};
    RunOptions options;
    const bool stream = c.stream;
    if (stream)
    {
        dir.write("t.txt", {'0', ' ', '0', '.', '5', '\n', '1', ' ', '0', '.', '2', '5', '\n', '1', ' ', '0', '.', '7',
                            '5', '\n'});
        for (unsigned int seed = 1; seed <= 3; seed++)
        {
            const Frame frame = random_frame(16, 12, seed);
            options.stdin_data.append(frame.pixels.begin(), frame.pixels.end());
        }
        argv.insert(argv.end(), {"-i", "pipe", "-o", "pipe", "-W", "16", "-H", "12", "-T", "t.txt"});
    }
    else
    {
        argv.insert(argv.end(), {"-0", source + "/examples/frame0.png", "-1", source + "/examples/frame1.png", "-o",
                                 "r.png"});
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    options.cwd = dir.root;
    options.env = {LAVAPIPE_ENV, "LC_ALL=C"};
    options.unset = thread_variables();
    options.memory_limit_kb = 1024 * 1024; // the limit holds it already
    const RunResult r =
        run_process(as_a_user_under(std::string(c.limit) + "=" + std::to_string(c.megabytes << 20), argv), options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 0) << r.err;
    if (stream)
    {
        EXPECT_EQ(messages(r.err), std::vector<std::string>({"frame=1", "frame=2", "frame=3"}));
        EXPECT_EQ(r.out.size(), options.stdin_data.size());
    }
    else
    {
        EXPECT_EQ(messages(r.err), std::vector<std::string>{});
        EXPECT_TRUE(file_exists(dir.path("r.png")));
    }
}

// Each at least 160 MB above the least limit from which the run writes its
// frame on one CPU here (on more it starts no more threads), and below the
// least from which it did with 72 MB set aside for each thread: 720 MB with
// the default threads, 656 MB with -j 1:2:1, 1136 MB with -j 1:8:1, 2144 MB
// with -j 8:8:8, 864 MB of data with -j 1:8:1, 576 MB for the stream. The
// last run takes 400 MB, and 656 MB where each thread maps an arena of its
// own.
INSTANTIATE_TEST_SUITE_P(Runs, LattixAsAUser, testing::Values(
    LimitCase{"DefaultThreads", "--as", 512, false, {}},
    LimitCase{"TwoWorkers", "--as", 512, false, {"-j", "1:2:1"}},
    LimitCase{"EightWorkers", "--as", 640, false, {"-j", "1:8:1"}},
    LimitCase{"EightOfEach", "--as", 768, false, {"-j", "8:8:8"}},
    LimitCase{"EightWorkersUnderADataLimit", "--data", 400, false, {"-j", "1:8:1"}},
    LimitCase{"StreamOfThreeRows", "--as", 512, true, {}},
    LimitCase{"HeapArenasHeldToTwo", "--as", 560, false, {"-j", "4:4:4"}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

} // namespace
