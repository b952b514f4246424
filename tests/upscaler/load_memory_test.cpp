// orvex under an address-space limit that lets its Vulkan device come up
// but leaves no room to load the model: the shader compiler's first compile
// used to end the run with std::bad_alloc and status 134. In every mode the
// run is refused with status 255 and one message, having written nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "address_space_limit.h"
#include "fixtures.h"
#include "model_load_limit.h"
#include "scratch_test.h"

namespace {

struct LoadCase
{
    const char* name;
    std::vector<std::string> args; // after the program, in the scratch directory
    bool stream;
};

std::ostream& operator<<(std::ostream& os, const LoadCase& c)
{
    return os << c.name;
}

class OrvexModelLoadLimit : public OrvexScratchTest, public testing::WithParamInterface<LoadCase>
{
};

TEST_P(OrvexModelLoadLimit, RunIsRefusedWithOurMessage)
{
    const LoadCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ASSERT_EQ(mkdir((dir + "/in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    ASSERT_TRUE(write_png(dir + "/in/a.png", make_pattern(40, 30, 3, 1)));
    ASSERT_TRUE(write_png(dir + "/in/b.png", make_pattern(40, 30, 3, 2)));

    std::vector<std::string> command = {ORVEX_PATH};
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.cwd = dir;
    options.env = fixed_set_up_env();
    options.env.push_back(LAVAPIPE_ENV);
    if (c.stream)
        options.stdin_data = frame_bytes(make_pattern(8, 6, 3, 3)) + frame_bytes(make_pattern(8, 6, 3, 4));
    options.memory_limit_kb = 1024 * 1024; // the address-space limit holds it already

    const std::string message = "orvex model does not fit in memory";
    const unsigned long long limit = model_load_limit_bytes(prlimit, command, options, message);
    ASSERT_NE(limit, 0u) << "no limit refuses the run with our message";
    for (const std::string& name : list_files(dir + "/out"))
        ASSERT_EQ(unlink((dir + "/out/" + name).c_str()), 0);

    std::vector<std::string> argv = {prlimit, "--as=" + std::to_string(limit), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    const RunResult r = run_process(argv, options);

    expect_memory_refusal(r, message);
    EXPECT_TRUE(list_files(dir + "/out").empty());
}

// The first is the command as it was reported (the bundled model,
// the automatic tile size of the device's budget).
INSTANTIATE_TEST_SUITE_P(Modes, OrvexModelLoadLimit, testing::Values(
    LoadCase{"BundledModelAutomaticTiles",
             {"-i", "in/a.png", "-o", "out/b.png", "-m", ORVEX_SOURCE_DIR "/models", "-n", "bicubic-x2", "-s", "2", "-g", "0"}, false},
    LoadCase{"FileTiles32", {"-i", "in/a.png", "-o", "out/b.png", "-m", "models", "-n", "nn-x2", "-s", "2", "-g", "0", "-t", "32"}, false},
    LoadCase{"Directory", {"-i", "in", "-o", "out", "-m", "models", "-n", "nn-x2", "-s", "2", "-j", "2:2:2"}, false},
    LoadCase{"SpatialTta", {"-i", "in/a.png", "-o", "out/b.png", "-m", "models", "-n", "nn-x2", "-s", "2", "-x"}, false},
    LoadCase{"Stream", {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "6", "-m", "models", "-n", "nn-x2", "-s", "2"}, true}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

} // namespace
