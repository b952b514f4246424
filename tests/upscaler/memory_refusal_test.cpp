// orvex with inputs whose memory is more than the process may take: a
// directory's job lists, a stream frame pool as large as the thread counts
// make it. Each run is refused with a message of ours and status 255, never
// aborted by the allocation. The limit is an address-space limit the test
// sets, so that the outcome does not depend on the machine's memory. And a
// file that declares more pixels than it holds, which fails to decode
// before its picture is made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "address_space_limit.h"
#include "scratch_test.h"

namespace {

// Each job holds its input's path, which a path of "./" steps makes some
// 3800 characters (15 KB as a wide string): 8000 files take some 120 MB.
bool big_directory(const std::string& dir, std::vector<std::string>& args)
{
    if (mkdir((dir + "/in").c_str(), 0755) != 0 || mkdir((dir + "/out").c_str(), 0755) != 0)
        return false;
    const int in = open((dir + "/in").c_str(), O_RDONLY | O_DIRECTORY);
    if (in < 0)
        return false;
    bool ok = true;
    for (int i = 0; i < 8000 && ok; i++)
    {
        const int fd = openat(in, ("frame" + std::to_string(i) + ".png").c_str(), O_WRONLY | O_CREAT, 0644);
        ok = fd >= 0;
        if (ok)
            close(fd);
    }
    close(in);

    std::string inputpath;
    while (inputpath.size() < 3800)
        inputpath += "./";
    args = {"-i", inputpath + "in", "-o", "out"};
    return ok;
}

bool huge_stream_pool(const std::string&, std::vector<std::string>& args)
{
    args = {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "6", "-j", "1:1000000000:1"};
    return true;
}

struct RefusalCase
{
    const char* name;
    bool (*prepare)(const std::string& dir, std::vector<std::string>& args);
    unsigned long long address_space;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c)
{
    return os << c.name;
}

class OrvexMemoryRefusal : public OrvexScratchTest, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(OrvexMemoryRefusal, RunIsRefusedWithOurMessage)
{
    const RefusalCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    std::vector<std::string> args;
    ASSERT_TRUE(c.prepare(dir, args));

    std::vector<std::string> argv = {prlimit, "--as=" + std::to_string(c.address_space), "--", ORVEX_PATH, "-m",
                                     "models", "-n", "nn-x2", "-s", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = dir;
    options.env.push_back(LAVAPIPE_ENV);
    options.memory_limit_kb = 1024 * 1024; // the address-space limit holds it already
    const RunResult r = run_process(argv, options);
    expect_memory_refusal(r, c.message);
}

// orvex starts in some 25 MB of address space and lists the directory
// before it sets up a GPU: 96 MB leaves it room, and less than the jobs
// need. The frame pool comes after the GPU instance, which takes up to some
// 0.7 GB: a 4 GB limit leaves room for it, and a pool of a billion slots
// needs 8 GB for its pointers alone.
INSTANTIATE_TEST_SUITE_P(Inputs, OrvexMemoryRefusal, testing::Values(
    RefusalCase{"DirectoryJobLists", big_directory, 96ull << 20, "file list does not fit in memory"},
    RefusalCase{"FramePoolOfTheThreadCounts", huge_stream_pool, 4ull << 30, "allocate stream frame pool failed"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A BMP of 70 bytes whose header declares 26000 x 27000 pixels is shorter
// than the pixels it declares: it fails to decode before its picture is
// made (the decoder touched 2.1 GB first), with the message of any file
// that does not decode. A watch on the run's memory stops a fault early.
TEST_F(OrvexScratchTest, ATinyBmpDeclaringAHugePictureIsNeverMade)
{
    const unsigned char bmp[70] = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0x90, 0x65, 0, 0,
                                   0x88, 0x96, 0xff, 0xff, 1, 0, 24, 0};
    FILE* fp = fopen((dir + "/tiny.bmp").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(bmp, 1, sizeof(bmp), fp);
    fclose(fp);

    RunOptions options;
    options.memory_limit_kb = 512 * 1024;
    const RunResult r = run_orvex({"-i", "tiny.bmp", "-o", "t.png"}, options);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>({"decode image tiny.bmp failed"}));
}

} // namespace
