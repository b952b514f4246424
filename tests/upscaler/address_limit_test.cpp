// orvex as a user runs it (see as_a_user.h) under a real address-space
// limit, safely above what the run takes: the image is written. Without the
// C library held to two heap arenas, each thread of the Vulkan driver and of
// the OpenMP runtime that allocates maps 64 MB of its own, and the model's
// load is refused up to some 1800 MB on eight CPUs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "option.h"

#include "as_a_user.h"
#include "scratch_test.h"

namespace {

// The run on one CPU takes some 430 MB here, where ncnn loads the model
// with a team of eight threads (one per physical core, whatever the
// affinity), and 750 MB where each thread maps an arena of its own. The
// limit is what it takes with a team of one and some 180 MB, and each
// member's stack beyond the first.
TEST_F(OrvexScratchTest, WritesTheImageUnderAnAddressSpaceLimit)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    ASSERT_FALSE(prlimit_path().empty()) << "util-linux prlimit is needed";
    ASSERT_FALSE(taskset_path().empty()) << "util-linux taskset is needed";

    const int team = ncnn::Option().num_threads;
    const unsigned long long limit = (552ull << 20) + (unsigned long long)(team - 1) * USER_THREAD_BYTES;
    RunOptions options;
    options.cwd = dir;
    options.env = {LAVAPIPE_ENV};
    options.unset = thread_variables();
    options.memory_limit_kb = 1024 * 1024; // the limit holds it already
    const RunResult r = run_process(as_a_user_under("--as=" + std::to_string(limit),
                                                    {ORVEX_PATH, "-i", ORVEX_SOURCE_DIR "/examples/example.png", "-o",
                                                     "out.png", "-m", ORVEX_SOURCE_DIR "/models", "-n", "bicubic-x4",
                                                     "-s", "4"}),
                                    options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 0) << "limit " << (limit >> 20) << " MB, team of " << team << ": " << r.err;
    EXPECT_EQ(list_files(dir), std::vector<std::string>({"models", "out.png"}));
}

} // namespace
