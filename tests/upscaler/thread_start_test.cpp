// orvex when one of its threads cannot start: the run says which thread and
// why, ends the threads that did start and exits with 255 having read,
// processed and written nothing; it never hangs. The fault injector picks
// the thread that fails. Under a limit of its threads, real (as a user of
// its own) or injected (any thread, the OpenMP runtime's and the Vulkan
// driver's too), every limit gives a whole run or a refusal; a Vulkan
// device that could not be made is refused as an invalid one. Thread counts
// whose total does not fit in an int are refused before any thread starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu.h"
#include "option.h"

#include "address_space_limit.h"
#include "fixtures.h"
#include "run_process.h"
#include "scratch_test.h"
#include "thread_faults.h"
#include "thread_limit_sweep.h"

namespace {


struct StartCase
{
    const char* name;
    bool stream;
    const char* gpus;
    const char* jobs;
    int cpus_needed; // loaders and savers are capped at the CPU count
    int limit;       // our threads that main starts; the next one fails
    std::string message; // empty: every thread starts and the run is as usual
    int worker_limit = -1; // the loader's team members that start (-1: all)
};

std::ostream& operator<<(std::ostream& os, const StartCase& c)
{
    return os << c.name;
}

// The team the main thread starts before loading: the networks keep ncnn's
// default thread count.
int loading_team()
{
    return std::max(ncnn::Option().num_threads, 1);
}

class OrvexThreadStart : public OrvexScratchTest
{
protected:
    void SetUp() override
    {
        OrvexScratchTest::SetUp();
        mkdir((dir + "/in").c_str(), 0755);
        mkdir((dir + "/out").c_str(), 0755);
        for (int i = 0; i < 2; i++)
        {
            images.push_back(make_pattern(12, 10, 3, 60 + i));
            ASSERT_TRUE(write_png(dir + "/in/f" + std::to_string(i) + ".png", images.back()));
        }
    }

    std::vector<std::string> file_args() const
    {
        return {"-i", "in", "-o", "out"};
    }

    std::vector<std::string> stream_args() const
    {
        return {"-i", "pipe", "-o", "pipe", "-W", "12", "-H", "10"};
    }

    std::string stream_input() const
    {
        return frame_bytes(images[0]) + frame_bytes(images[1]);
    }

    // A refused run: the one message, status 255, nothing on standard
    // output, nothing in out/ (no temporary file either), no hang.
    void expect_refused(const RunResult& r, const std::string& message)
    {
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.memory_exceeded);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>({message}));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_files(dir + "/out"), std::vector<std::string>());
    }

    std::vector<Image> images;
};

class OrvexThreadStartFault : public OrvexThreadStart, public testing::WithParamInterface<StartCase>
{
};

TEST_P(OrvexThreadStartFault, EndsTheRunBeforeAnyWork)
{
    const StartCase& c = GetParam();
    if (ncnn::get_cpu_count() < c.cpus_needed)
        GTEST_SKIP() << "the case needs " << c.cpus_needed << " CPUs for its loaders or savers";

    std::vector<std::string> args = c.stream ? stream_args() : file_args();
    args.insert(args.end(), {"-g", c.gpus, "-j", c.jobs});
    RunOptions options;
    // the main thread's trial of its loading team comes first, and starts
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, c.limit + loading_team() - 1, c.worker_limit);
    options.env.push_back("LC_ALL=C");
    options.timeout_seconds = 60;
    if (c.stream)
        options.stdin_data = stream_input();
    const RunResult r = run_orvex(args, options);

    if (!c.message.empty())
    {
        expect_refused(r, c.message);
        return;
    }

    // every thread started: the run is the usual one
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.stream)
    {
        EXPECT_TRUE(r.out == frame_bytes(upscale_nearest(images[0], 2)) + frame_bytes(upscale_nearest(images[1], 2)));
        return;
    }
    for (int i = 0; i < 2; i++)
    {
        const Image got = read_image(dir + "/out/f" + std::to_string(i) + ".png");
        EXPECT_TRUE(got.px == upscale_nearest(images[i], 2).px) << i;
    }
}

// Main starts our threads in the order loader, processing threads entry by
// entry, savers (the loader starts its team); limit picks the first that
// fails.
INSTANTIATE_TEST_SUITE_P(Orvex, OrvexThreadStartFault, testing::Values(
    StartCase{"FileFirstLoader", false, "0", "2:2:2", 1, 0, thread_start_failure("loader thread 0")},
    StartCase{"FileLoaderTeamMember", false, "0", "2:2:2", 2, 100, thread_start_failure("loader thread 1"), 0},
    StartCase{"FileFirstProcessing", false, "0,0", "1:2,3:1", 1, 1, thread_start_failure("processing thread 0 of gpu entry 0")},
    StartCase{"FileMiddleProcessing", false, "0,0", "1:2,3:1", 1, 4, thread_start_failure("processing thread 1 of gpu entry 1")},
    StartCase{"FileLastProcessing", false, "0,0", "1:2,3:1", 1, 5, thread_start_failure("processing thread 2 of gpu entry 1")},
    StartCase{"FileFirstSaver", false, "0", "1:2:2", 1, 3, thread_start_failure("saver thread 0")},
    StartCase{"FileLastSaver", false, "0", "1:2:2", 2, 4, thread_start_failure("saver thread 1")},
    StartCase{"FileAllStart", false, "0,0", "2:2,3:2", 2, 9, ""},
    StartCase{"StreamReader", true, "0", "1:2:1", 1, 0, thread_start_failure("stream reader thread")},
    StartCase{"StreamProcessing", true, "0,0", "1:1,2:1", 1, 2, thread_start_failure("processing thread 0 of gpu entry 1")},
    StartCase{"StreamWriter", true, "0", "1:2:1", 1, 3, thread_start_failure("stream writer thread")},
    StartCase{"StreamAllStart", true, "0", "1:2:1", 1, 4, ""}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A user's processes and threads limited far below the 300 processing
// threads asked for, so that a processing thread fails for real.
TEST_F(OrvexThreadStart, ProcessLimitOfTheUser)
{
    LimitedUser user;
    std::string why;
    if (!find_limited_user(ORVEX_PATH, &user, &why))
        GTEST_SKIP() << why;
    mkdir((dir + "/cache").c_str(), 0755);
    open_to_everyone(dir);

    const std::vector<std::string> argv = {ORVEX_PATH, "-i", "in", "-o", "out", "-m", "models", "-n", "nn-x2",
                                           "-s", "2", "-g", "0", "-j", "1:300:1"};
    RunOptions options;
    options.cwd = dir;
    options.env = limited_user_env(dir + "/cache");
    options.env.push_back(LAVAPIPE_ENV);
    options.timeout_seconds = 60;
    const RunResult r = run_process(as_limited_user(user, 100, argv), options);

    expect_process_limit_refusal(r);
    EXPECT_EQ(list_files(dir + "/out"), std::vector<std::string>());
}

struct CountCase
{
    const char* name;
    bool stream;
    const char* gpus;
    const char* jobs;
};

std::ostream& operator<<(std::ostream& os, const CountCase& c)
{
    return os << c.name;
}

class OrvexThreadCounts : public OrvexThreadStart, public testing::WithParamInterface<CountCase>
{
};

// Refused before any thread of ours is tried: the injector fails the first
// one, whose message would show. A run let through would start threads
// without end, hence the injector and the memory limit.
TEST_P(OrvexThreadCounts, TotalBeyondAnIntIsRefused)
{
    const CountCase& c = GetParam();
    std::vector<std::string> args = c.stream ? stream_args() : file_args();
    args.insert(args.end(), {"-g", c.gpus, "-j", c.jobs});
    RunOptions options;
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, 0);
    options.timeout_seconds = 60;
    options.memory_limit_kb = 1024 * 1024;
    if (c.stream)
        options.stdin_data = stream_input();
    expect_refused(run_orvex(args, options), "too many threads");
}

INSTANTIATE_TEST_SUITE_P(Orvex, OrvexThreadCounts, testing::Values(
    CountCase{"TwoEntries", false, "0,0", "1:2147483647,1:1"},
    CountCase{"OneEntryWithLoaderAndSaver", false, "0", "1:2147483647:1"},
    CountCase{"StreamPoolSpareSlots", true, "0", "1:2147483647:1"},
    CountCase{"ManyEntries", false, "0,0,0,0,0", "1:1000000000,1000000000,1000000000,1000000000,1000000000:1"},
    // before the GPU instance, so before its entries are checked
    CountCase{"BeforeTheGpus", false, "0,9", "1:2147483647,1:1"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// A run swept over a limit of its threads; the refusals listed are among
// those met (the first where ncnn's default thread count is above one).
struct SweepCase
{
    const char* name;
    bool stream;
    const char* jobs;
    std::vector<std::string> refusals;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c)
{
    return os << c.name;
}

class OrvexThreadLimit : public OrvexThreadStart, public testing::WithParamInterface<SweepCase>
{
protected:
    std::vector<std::string> argv() const
    {
        const SweepCase& c = GetParam();
        std::vector<std::string> argv = {ORVEX_PATH, "-m", "models", "-n", "nn-x2", "-s", "2"};
        const std::vector<std::string> run_args = c.stream ? stream_args() : file_args();
        argv.insert(argv.end(), run_args.begin(), run_args.end());
        argv.insert(argv.end(), {"-j", c.jobs});
        return argv;
    }

    RunOptions options() const
    {
        RunOptions options;
        options.cwd = dir;
        options.env = {LAVAPIPE_ENV, "LC_ALL=C"};
        // a sanitizer's leak check at exit starts a thread of its own
        if (SANITIZED_BUILD)
            options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        options.timeout_seconds = 60;
        if (GetParam().stream)
            options.stdin_data = stream_input();
        return options;
    }

    void expect_refusals(const SweepResult& sweep) const
    {
        const std::vector<std::string>& refusals = GetParam().refusals;
        for (size_t i = loading_team() > 1 ? 0 : 1; i < refusals.size(); i++)
            EXPECT_TRUE(refused_with(sweep, refusals[i])) << refusals[i];
    }
};

// As a user of its own under a process limit, with the defaults a user
// has: every thread counts, the runtime's and the driver's too.
TEST_P(OrvexThreadLimit, UnderTheUsersProcessLimit)
{
    LimitedUser user;
    std::string why;
    if (!find_limited_user(ORVEX_PATH, &user, &why))
        GTEST_SKIP() << why;
    mkdir((dir + "/cache").c_str(), 0755);
    open_to_everyone(dir);

    const SweepResult sweep = sweep_thread_limit(
        [&](int limit) {
            RunOptions run_options = options();
            const std::vector<std::string> cache_env = limited_user_env(dir + "/cache");
            run_options.env.insert(run_options.env.end(), cache_env.begin(), cache_env.end());
            return run_process(as_limited_user(user, limit, argv()), run_options);
        },
        dir + "/out", 300);
    expect_refusals(sweep);
}

// The same with the fault injector's cap on the process's threads, which
// needs no other user.
TEST_P(OrvexThreadLimit, UnderTheInjectedLimit)
{
    const SweepResult sweep = sweep_thread_limit(
        [&](int limit) {
            RunOptions run_options = options();
            if (limit > 0)
            {
                std::vector<std::string> env = live_thread_limit_env(THREAD_LIMIT_PRELOAD, limit);
                run_options.env.insert(run_options.env.end(), env.begin(), env.end());
            }
            return run_process(argv(), run_options);
        },
        dir + "/out", 300);
    expect_refusals(sweep);
}

INSTANTIATE_TEST_SUITE_P(Orvex, OrvexThreadLimit, testing::Values(
    SweepCase{"File", false, "1:2:1", {
        thread_start_failure("worker threads of loading gpu entry 0"),
        thread_start_failure("processing thread 1 of gpu entry 0"),
        thread_start_failure("saver thread 0")}},
    SweepCase{"Stream", true, "1:2:1", {
        thread_start_failure("worker threads of loading gpu entry 0"),
        thread_start_failure("stream writer thread")}}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

struct DeviceCase
{
    const char* name;
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& os, const DeviceCase& c)
{
    return os << c.name;
}

class OrvexDeviceNotMade : public OrvexThreadStart, public testing::WithParamInterface<DeviceCase>
{
};

// Under a process limit that leaves the main thread alone, the Vulkan
// driver cannot start the threads of its device and vkCreateDevice fails:
// the GPU entry is refused as an invalid one, with the tile size given or
// to be chosen from the device's memory.
TEST_P(OrvexDeviceNotMade, RefusedAsInvalid)
{
    const DeviceCase& c = GetParam();
    LimitedUser user;
    std::string why;
    if (!find_limited_user(ORVEX_PATH, &user, &why))
        GTEST_SKIP() << why;
    mkdir((dir + "/cache").c_str(), 0755);
    open_to_everyone(dir);

    std::vector<std::string> argv = {ORVEX_PATH, "-i", "in", "-o", "out", "-m", "models", "-n", "nn-x2", "-s", "2"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.cwd = dir;
    options.env = limited_user_env(dir + "/cache");
    options.env.push_back(LAVAPIPE_ENV);
    if (SANITIZED_BUILD)
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.timeout_seconds = 60;
    const RunResult r = run_process(as_limited_user(user, 1, argv), options);

    EXPECT_EQ(list_files(dir + "/out"), std::vector<std::string>());
    if (!expect_device_refused(r))
        GTEST_SKIP() << "the driver made its device without a thread of its own: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Orvex, OrvexDeviceNotMade, testing::Values(
    DeviceCase{"AutomaticTileSize", {}},
    DeviceCase{"TileSizeGiven", {"-t", "32"}},
    DeviceCase{"TwoEntries", {"-g", "0,0", "-t", "32,0"}}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

} // namespace
