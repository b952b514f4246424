// lattix on the CPU entry with a frame that needs more memory than the
// process may take: a GIF of a few bytes that declares a huge picture, run
// under an address-space limit the test sets, so that the outcome does not
// depend on the machine's memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "address_space_limit.h"
#include "lattix_scratch_test.h"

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

class LattixCpuMemoryLimit : public LattixScratchTest
{
protected:
    // A pair of w x h frames in d2/, the directories one/ and out/, and the
    // options of a run here with a safety stop should a limit fail to hold.
    RunOptions write_pair(int w, int h)
    {
        dir.mkdir("d2");
        dir.mkdir("one");
        dir.mkdir("out");
        EXPECT_TRUE(write_frame_png("d2/0.png", random_frame(w, h, 1)));
        EXPECT_TRUE(write_frame_png("d2/1.png", random_frame(w, h, 2)));
        RunOptions options;
        options.cwd = dir.root;
        options.env.push_back(LAVAPIPE_ENV);
        options.env.push_back("LC_ALL=C");
        options.memory_limit_kb = 4096 * 1024;
        return options;
    }

    const std::string model = std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend";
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
    if (SANITIZED_BUILD)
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

// A memory cgroup of the test's own with a limit, made where the test may
// (as root, with cgroup v1's memory controller or v2 with the memory
// controller at the top), and removed with the object. Processes join it
// through a shell that writes itself into it before it runs the program.
class MemoryCgroup
{
public:
    MemoryCgroup()
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        std::string v1, v2;
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::vector<std::string> words;
            std::string word;
            while (fields >> word)
                words.push_back(word);
            size_t dash = 6;
            while (dash < words.size() && words[dash] != "-")
                dash++;
            if (dash + 3 >= words.size() || words[3] != "/")
                continue;
            if (words[dash + 1] == "cgroup" && ("," + words[dash + 3] + ",").find(",memory,") != std::string::npos)
                v1 = words[4];
            if (words[dash + 1] == "cgroup2")
                v2 = words[4];
        }

        const std::string name = "/lattix-test-" + std::to_string(getpid());
        if (!v1.empty() && mkdir((v1 + name).c_str(), 0755) == 0)
        {
            path = v1 + name;
            limit_file = "/memory.limit_in_bytes";
            peak_file = "/memory.max_usage_in_bytes";
        }
        else if (!v2.empty())
        {
            std::ofstream(v2 + "/cgroup.subtree_control") << "+memory";
            if (mkdir((v2 + name).c_str(), 0755) == 0)
            {
                path = v2 + name;
                limit_file = "/memory.max";
                peak_file = "/memory.peak";
            }
        }
        if (!path.empty() && access((path + limit_file).c_str(), W_OK) != 0)
        {
            rmdir(path.c_str());
            path.clear();
        }
    }
    ~MemoryCgroup()
    {
        if (!path.empty())
            rmdir(path.c_str());
    }

    bool made() const { return !path.empty(); }

    bool set_limit(unsigned long long bytes) const
    {
        std::ofstream out(path + limit_file);
        out << bytes;
        out.flush();
        return (bool)out;
    }

    // The group's peak usage in bytes; 0 when it cannot be read.
    unsigned long long peak() const
    {
        unsigned long long bytes = 0;
        std::ifstream(path + peak_file) >> bytes;
        return bytes;
    }

    // argv run inside the group
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> wrapped = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", path + "/cgroup.procs"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

private:
    std::string path;
    std::string limit_file;
    std::string peak_file;
};

const double MB = 1024.0 * 1024.0;

// A run of the pair under a cgroup limit: how far above what one call took,
// at least how much, and the run's -g and -j.
struct CgroupRun
{
    double above_one_call; // MB
    double at_least;       // MB
    std::vector<std::string> args;
};

// Two 3840 x 2160 frames resampled to eight in a memory cgroup that holds
// one CPU call and its frames but not two calls: the run's calls take turns,
// so every frame is written, none is refused and nothing is killed. With
// one and two CPU entries, the limit is 1.3 GB, or more where one call of
// this machine's kernels takes more, found by a first run of a single call
// in the group without a limit. With many loaders and savers it is what one
// call took and 200 MB: every frame reserves what its decoding takes before
// it starts, so that loaders that start together cannot take the room of
// the call they feed.
TEST_F(LattixCpuMemoryLimit, CallsTakeTurnsUnderACgroupLimitThatHoldsOne)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's own memory would not fit the limit";
    MemoryCgroup group;
    if (!group.made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller are needed)";

    const RunOptions options = write_pair(3840, 2160);

    // one call, for the peak of a call and its frames on this machine
    RunResult r = run_process(group.wrap({LATTIX_PATH, "-i", "d2", "-o", "one", "-n", "3", "-g", "-1", "-j", "1:1:1",
                                          "-m", model}),
                              options);
    ASSERT_EQ(r.status, 0) << r.err;
    const double single = (double)group.peak();
    ASSERT_GT(single, 0.0);

    const CgroupRun runs[] = {
        {400, 1300, {"-g", "-1"}},
        {400, 1300, {"-g", "-1,-1"}},
        {200, 0, {"-g", "-1", "-j", "8:2:8"}},
        {200, 0, {"-g", "-1", "-j", "4:2:4"}},
        {200, 0, {"-g", "-1,-1", "-j", "4:2,2:4"}},
    };
    for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++)
    {
        const CgroupRun& run = runs[i];
        const double limit = std::max(run.at_least * MB, single + run.above_one_call * MB);
        ASSERT_TRUE(group.set_limit((unsigned long long)limit));
        const std::string out = "out" + std::to_string(i);
        dir.mkdir(out);
        std::vector<std::string> argv = {LATTIX_PATH, "-i", "d2", "-o", out, "-n", "8", "-m", model};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        const std::string name = ::testing::PrintToString(run.args) + " limit " + std::to_string(limit / MB)
                                 + " MB, one call " + std::to_string(single / MB) + " MB";

        r = run_process(group.wrap(argv), options);
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_FALSE(r.memory_exceeded) << name;
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{}) << name;
        EXPECT_EQ(dir.entries(out).size(), 8u) << name;
    }
}

// A pair under an address-space limit of what one call took here and a
// little more, on two CPU entries with more threads than the default:
// each frame is either made or refused before its call, never failed inside
// one, and nothing is killed.
TEST_F(LattixCpuMemoryLimit, NoCallFailsInsideUnderAnAddressSpaceLimit)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    const RunOptions options = write_pair(1920, 1080);
    // one call, under a limit far above it, for its address space here
    RunResult r = run_process({prlimit, "--as=" + std::to_string(64ull << 30), "--", LATTIX_PATH, "-i", "d2", "-o",
                               "one", "-n", "3", "-g", "-1", "-j", "1:1:1", "-m", model},
                              options);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.max_vm_kb, 0);

    // room for the threads that the second run starts beyond the first's
    // (an arena of the C library each), less than for a second call
    const unsigned long long limit = ((unsigned long long)r.max_vm_kb + 384 * 1024) * 1024;
    r = run_process({prlimit, "--as=" + std::to_string(limit), "--", LATTIX_PATH, "-i", "d2", "-o", "out", "-n", "12",
                     "-g", "-1,-1", "-j", "2:2,2:3", "-m", model},
                    options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t refused = 0;
    for (const std::string& line : messages(r.err))
    {
        if (line.find(" needs about ") != std::string::npos)
            refused++;
        else
            EXPECT_EQ(line.compare(0, 12, "interpolate "), 0) << line;
    }
    EXPECT_EQ(dir.entries("out").size() + refused, 12u) << r.err;
    // not all refused: calls ran under the limit (frames 1 and 12 are copies)
    EXPECT_GT(dir.entries("out").size(), 2u) << r.err;
}

} // namespace
