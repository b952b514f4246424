// lattix under an address-space limit that lets its Vulkan device come up
// but leaves no room to load the model: the shader compiler's first compile
// used to end the run with std::bad_alloc and status 134. In every mode
// with a GPU entry the run is refused with status 255 and one message,
// having written nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "address_space_limit.h"
#include "lattix_scratch_test.h"
#include "model_load_limit.h"

namespace {

struct LoadCase
{
    const char* name;
    std::vector<std::string> args; // before the model, in the scratch directory
    bool stream;
};

std::ostream& operator<<(std::ostream& os, const LoadCase& c)
{
    return os << c.name;
}

class LattixModelLoadLimit : public LattixScratchTest, public testing::WithParamInterface<LoadCase>
{
};

TEST_P(LattixModelLoadLimit, RunIsRefusedWithOurMessage)
{
    const LoadCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    dir.mkdir("in");
    dir.mkdir("out");
    ASSERT_TRUE(write_frame_png("in/a.png", random_frame(40, 24, 1)));
    ASSERT_TRUE(write_frame_png("in/b.png", random_frame(40, 24, 2)));
    dir.write("t.txt", {'0', ' ', '0', '.', '5', '\n'});

    std::vector<std::string> command = {LATTIX_PATH};
    command.insert(command.end(), c.args.begin(), c.args.end());
    command.push_back("-m");
    command.push_back(std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend");
    RunOptions options;
    options.cwd = dir.root;
    options.env = fixed_set_up_env();
    options.env.push_back(LAVAPIPE_ENV);
    if (c.stream)
    {
        const Frame frame = random_frame(8, 6, 3);
        const std::string bytes(frame.pixels.begin(), frame.pixels.end());
        options.stdin_data = bytes + bytes;
    }
    options.memory_limit_kb = 1024 * 1024; // the address-space limit holds it already

    const std::string message = "lattix model does not fit in memory";
    const unsigned long long limit = model_load_limit_bytes(prlimit, command, options, message);
    ASSERT_NE(limit, 0u) << "no limit refuses the run with our message";
    for (const std::string& name : dir.entries("out"))
        ASSERT_EQ(unlink(dir.path("out/" + name).c_str()), 0);

    std::vector<std::string> argv = {prlimit, "--as=" + std::to_string(limit), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    const RunResult r = run_process(argv, options);

    expect_memory_refusal(r, message);
    EXPECT_TRUE(dir.entries("out").empty());
}

// The first is the plain command (the bundled model on GPU 0).
INSTANTIATE_TEST_SUITE_P(Modes, LattixModelLoadLimit, testing::Values(
    LoadCase{"TwoImages", {"-0", "in/a.png", "-1", "in/b.png", "-o", "out/o.png", "-g", "0"}, false},
    LoadCase{"Directory", {"-i", "in", "-o", "out", "-g", "0", "-j", "2:2:2"}, false},
    LoadCase{"GpuAndCpu", {"-i", "in", "-o", "out", "-g", "0,-1"}, false},
    LoadCase{"SpatialTta", {"-0", "in/a.png", "-1", "in/b.png", "-o", "out/o.png", "-g", "0", "-x"}, false},
    LoadCase{"Stream", {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "6", "-T", "t.txt", "-g", "0"}, true}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

} // namespace
