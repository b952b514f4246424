// orvex with an input directory whose job lists do not fit in the memory
// the process may take: the run is refused with a message of ours, never
// aborted by the allocation. The limit is an address-space limit the test
// sets, so that the outcome does not depend on the machine's memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "address_space_limit.h"
#include "scratch_test.h"

namespace {

class OrvexFileListMemory : public OrvexScratchTest
{
};

// orvex starts in some 25 MB of address space and lists the directory
// before it sets up a GPU. Each job holds its input's path, which a path of
// "./" steps makes some 3800 characters (15 KB as a wide string), so 8000
// files take some 120 MB, more than the whole 96 MB limit.
TEST_F(OrvexFileListMemory, DirectoryBeyondTheAddressSpaceIsRefused)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ASSERT_EQ(mkdir((dir + "/in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    const int in = open((dir + "/in").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(in, 0);
    for (int i = 0; i < 8000; i++)
    {
        const int fd = openat(in, ("frame" + std::to_string(i) + ".png").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    close(in);

    std::string inputpath;
    while (inputpath.size() < 3800)
        inputpath += "./";
    inputpath += "in";

    RunOptions options;
    options.cwd = dir;
    options.env.push_back(LAVAPIPE_ENV);
    options.memory_limit_kb = 512 * 1024; // the limit holds it to 96 MB already
    const RunResult r = run_process({prlimit, "--as=" + std::to_string(96u << 20), "--", ORVEX_PATH, "-m", "models",
                                     "-n", "nn-x2", "-s", "2", "-i", inputpath, "-o", "out"},
                                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>({"file list does not fit in memory"}));
}

} // namespace
