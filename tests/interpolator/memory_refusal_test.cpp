// lattix with inputs whose memory is more than the process may take: a
// control table, a directory's file list, a stream frame pool as large as
// the thread counts make it. Each run is refused with a message of ours and
// status 255, never aborted by the allocation. The limit is an
// address-space limit the test sets, so that the outcome does not depend on
// the machine's memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "address_space_limit.h"
#include "run_process.h"
#include "scratch_dir.h"

namespace {

// rows of "0 0\n": 4 bytes of text each, 8 bytes held
bool write_table(const std::string& path, size_t rows)
{
    std::string block;
    for (int i = 0; i < 65536; i++)
        block += "0 0\n";
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = true;
    for (size_t written = 0; written < rows && ok; written += 65536)
        ok = fwrite(block.data(), 1, block.size(), fp) == block.size();
    return fclose(fp) == 0 && ok;
}

// 16 million rows hold 128 MB.
bool big_table(const ScratchDir& dir)
{
    return write_table(dir.path("big.tab"), 16u << 20);
}

// 64000 names of 255 characters take some 1.5 KB each as they are listed
// and sorted, 96 MB in all.
bool big_directory(const ScratchDir& dir)
{
    dir.mkdir("in");
    dir.mkdir("out");
    const int in = open(dir.path("in").c_str(), O_RDONLY | O_DIRECTORY);
    if (in < 0)
        return false;
    bool ok = true;
    for (int i = 0; i < 64000 && ok; i++)
    {
        std::string name = std::to_string(i);
        name += std::string(251 - name.size(), 'f') + ".png";
        const int fd = openat(in, name.c_str(), O_WRONLY | O_CREAT, 0644);
        ok = fd >= 0;
        if (ok)
            close(fd);
    }
    close(in);
    return ok;
}

bool one_row(const ScratchDir& dir)
{
    return write_table(dir.path("one.tab"), 1);
}

struct RefusalCase
{
    const char* name;
    bool (*prepare)(const ScratchDir& dir);
    unsigned long long address_space;
    std::vector<std::string> args; // before the model
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c)
{
    return os << c.name;
}

class LattixMemoryRefusal : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(LattixMemoryRefusal, RunIsRefusedWithOurMessage)
{
    const RefusalCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ScratchDir dir;
    ASSERT_TRUE(c.prepare(dir));

    std::vector<std::string> argv = {prlimit, "--as=" + std::to_string(c.address_space), "--", LATTIX_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-m");
    argv.push_back(std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend");
    RunOptions options;
    options.cwd = dir.root;
    options.env.push_back(LAVAPIPE_ENV);
    options.env.push_back("LC_ALL=C");
    options.memory_limit_kb = 1024 * 1024; // the address-space limit holds it already
    const RunResult r = run_process(argv, options);
    expect_memory_refusal(r, c.message);
}

// lattix starts in some 25 MB of address space and reads the table and
// lists the directory before it sets up a GPU: 96 MB leaves it room, and
// less than either input needs. The frame pool comes after the GPU
// instance, which takes up to some 0.7 GB: a 4 GB limit leaves room for it,
// and a pool of a billion slots needs 8 GB for its pointers alone.
INSTANTIATE_TEST_SUITE_P(Inputs, LattixMemoryRefusal, testing::Values(
    RefusalCase{"ControlTable", big_table, 96ull << 20,
                {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "6", "-T", "big.tab"},
                "control table does not fit in memory"},
    RefusalCase{"DirectoryFileList", big_directory, 96ull << 20, {"-i", "in", "-o", "out"},
                "file list does not fit in memory"},
    RefusalCase{"FramePoolOfTheThreadCounts", one_row, 4ull << 30,
                {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "6", "-T", "one.tab", "-j", "1:1000000000:1"},
                "allocate stream frame pool failed"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
