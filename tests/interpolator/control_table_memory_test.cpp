// lattix with a control table whose rows do not fit in the memory the
// process may take: the table is refused with a message of ours and the
// run fails as for any refused table, never aborted by the allocation.
#include <gtest/gtest.h>

#include <stdio.h>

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

// lattix starts in some 25 MB of address space and reads the table before
// it sets up a GPU; 16 million rows hold 128 MB, more than the whole 96 MB
// limit, so they are refused whatever the process uses by then.
TEST(LattixControlTableMemory, TableBeyondTheAddressSpaceIsRefused)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ScratchDir dir;
    ASSERT_TRUE(write_table(dir.path("big.tab"), 16u << 20));

    RunOptions options;
    options.cwd = dir.root;
    options.env.push_back(LAVAPIPE_ENV);
    options.env.push_back("LC_ALL=C");
    options.memory_limit_kb = 512 * 1024; // the limit holds it to 96 MB already
    const RunResult r = run_process({prlimit, "--as=" + std::to_string(96u << 20), "--", LATTIX_PATH, "-i", "pipe",
                                     "-o", "pipe", "-W", "8", "-H", "6", "-T", "big.tab", "-m",
                                     std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend"},
                                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>({"control table does not fit in memory"}));
    EXPECT_TRUE(r.out.empty());
}

} // namespace
