// lattix with an input directory whose file list does not fit in the memory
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
#include "run_process.h"
#include "scratch_dir.h"

namespace {

// lattix starts in some 25 MB of address space and lists the directory
// before it sets up a GPU. 64000 names of 255 characters take some 1.5 KB
// each as they are listed and sorted, 96 MB in all, which with the start
// is more than the whole 96 MB limit.
TEST(LattixFileListMemory, DirectoryBeyondTheAddressSpaceIsRefused)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ScratchDir dir;
    dir.mkdir("in");
    dir.mkdir("out");
    const int in = open(dir.path("in").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(in, 0);
    for (int i = 0; i < 64000; i++)
    {
        std::string name = std::to_string(i);
        name += std::string(251 - name.size(), 'f') + ".png";
        const int fd = openat(in, name.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    close(in);

    RunOptions options;
    options.cwd = dir.root;
    options.env.push_back(LAVAPIPE_ENV);
    options.env.push_back("LC_ALL=C");
    options.memory_limit_kb = 512 * 1024; // the limit holds it to 96 MB already
    const RunResult r = run_process({prlimit, "--as=" + std::to_string(96u << 20), "--", LATTIX_PATH, "-i", "in", "-o",
                                     "out", "-m", std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend"},
                                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>({"file list does not fit in memory"}));
    EXPECT_TRUE(dir.entries("out").empty());
}

} // namespace
