// lattix on the CPU entry with a frame that needs more memory than the
// process may take: a GIF of a few bytes that declares a huge picture, run
// under an address-space limit the test sets, so that the outcome does not
// depend on the machine's memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lattix_scratch_test.h"

// Sanitizer runtimes reserve terabytes of address space when they start,
// so a sanitized lattix cannot start under an address-space limit at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LATTIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LATTIX_SANITIZED 1
#endif
#endif
#ifndef LATTIX_SANITIZED
#define LATTIX_SANITIZED 0
#endif

namespace {

// A GIF whose logical screen is w x h and whose one image is a black pixel
// in its corner: 35 bytes that decode to w x h pixels.
std::vector<unsigned char> corner_gif(int w, int h)
{
    return {'G', 'I', 'F', '8', '9', 'a',
            (unsigned char)w, (unsigned char)(w >> 8), (unsigned char)h, (unsigned char)(h >> 8), // logical screen
            0x80, 0, 0, 0, 0, 0, 255, 255, 255,                                                 // 2 colours
            ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,                                                     // 1 x 1 at the corner
            2, 2, 0x44, 0x01, 0,                                                                // LZW: clear, 0, end
            ';'};
}

std::string prlimit_path()
{
    for (const char* path : {"/usr/bin/prlimit", "/bin/prlimit"})
    {
        if (access(path, X_OK) == 0)
            return path;
    }
    return "";
}

class LattixCpuMemoryLimit : public LattixScratchTest
{
};

// 5600 x 5600 pairs: decoding both (the GIF decoder's buffers included)
// takes well under 1 GB of address space besides what lattix needs to
// start (some 0.7 GB on an 8-core machine; the CPU entry starts no driver
// threads), so they decode under a 4 GB limit; the CPU engine expects some
// 5 GB for that frame (about 170 bytes a pixel with the fixture model; more
// than 137 would do), more than the whole limit, so it is refused whatever
// the process uses by then.
TEST_F(LattixCpuMemoryLimit, FrameBeyondTheLimitIsRefusedAndNothingIsWritten)
{
    if (LATTIX_SANITIZED)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));
    dir.write("big0.gif", corner_gif(5600, 5600));
    dir.write("big1.gif", corner_gif(5600, 5600));

    RunOptions options;
    options.cwd = dir.root;
    options.env.push_back(LAVAPIPE_ENV);
    options.env.push_back("LC_ALL=C");
    options.memory_limit_kb = 1536 * 1024; // the frame itself would take 5 GB
    const RunResult r = run_process({prlimit, "--as=" + std::to_string(4ull << 30), "--", LATTIX_PATH, "-0", "big0.gif",
                                     "-1", "big1.gif", "-o", "big.png", "-m", "lattix-v4-fixture", "-s", "0.5", "-g",
                                     "-1", "-j", "1:1:1"},
                                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> lines = messages(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    double need = 0, available = 0;
    const char* const refusal = "lattix interpolation of a 5600 x 5600 frame needs about %lf MB of memory, "
                                "more than the %lf MB available";
    EXPECT_EQ(sscanf(lines[0].c_str(), refusal, &need, &available), 2) << lines[0];
    EXPECT_GT(need, 4096.0);
    EXPECT_LT(available, 4096.0);
    EXPECT_EQ(lines[1], "interpolate big.png failed");
    EXPECT_FALSE(file_exists(dir.path("big.png")));
}

} // namespace
