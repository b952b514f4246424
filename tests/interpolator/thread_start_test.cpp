// lattix when one of its threads cannot start: the run says which thread
// and why, ends the threads that did start and exits with 255 having read,
// processed and written nothing; it never hangs. The fault injector picks
// the thread that fails, on GPU entries and the CPU entry, which has one
// processing thread whatever -j says. Under a limit of its threads, real
// (as a user of its own) or injected (any thread, the OpenMP runtime's and
// the Vulkan driver's too), every limit gives a whole run or a refusal; a
// Vulkan device that could not be made is refused as an invalid one. Thread
// counts whose total does not fit in an int are refused before any thread
// starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cpu.h"

#include "address_space_limit.h"
#include "lattix_scratch_test.h"
#include "thread_faults.h"
#include "thread_limit_sweep.h"

namespace {

const int W = 20, H = 12;

struct StartCase
{
    const char* name;
    bool stream;
    const char* gpus;
    const char* jobs;
    int cpus_needed; // loaders and savers are capped at the CPU count
    int limit;       // our threads that main starts; the next one fails
    std::string message; // empty: every thread starts and the run is as usual
    int worker_limit = -1; // our threads that other threads start, a CPU entry's workers or
                           // the loader's team, that start (-1: all)
};

std::ostream& operator<<(std::ostream& os, const StartCase& c)
{
    return os << c.name;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// The threads of ours the main thread tries before any thread of the
// pipeline: those the team it starts for loading the case's CPU entry
// lacks (the CPU entry's -j count, as many as there are CPUs at most).
int loading_trials(const char* gpus, const char* jobs)
{
    const std::vector<std::string> entries = split(gpus, ',');
    const std::vector<std::string> counts = split(split(jobs, ':')[1], ',');
    int team = 1;
    for (size_t i = 0; i < entries.size(); i++)
    {
        if (entries[i] == "-1")
            team = std::max(team, std::min(atoi(counts[i].c_str()), ncnn::get_cpu_count()));
    }
    return team - 1;
}

class LattixThreadStart : public LattixScratchTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));
        dir.mkdir("in");
        dir.mkdir("out");
        for (int i = 0; i < 2; i++)
        {
            frames.push_back(random_frame(W, H, 70 + i));
            ASSERT_TRUE(write_frame_png("in/f" + std::to_string(i) + ".png", frames.back()));
        }
        const std::string table = "0 0.5\n0 0.25\n";
        dir.write("rows.txt", std::vector<unsigned char>(table.begin(), table.end()));
    }

    // Three frames from the two in in/, or two table rows over the two as
    // a stream.
    std::vector<std::string> args(bool stream) const
    {
        if (stream)
            return {"-i", "pipe", "-o", "pipe", "-W", std::to_string(W), "-H", std::to_string(H), "-T", "rows.txt",
                    "-m", "lattix-v4-fixture"};
        return {"-i", "in", "-o", "out", "-n", "3", "-m", "lattix-v4-fixture"};
    }

    std::string stream_input() const
    {
        std::string input;
        for (const Frame& frame : frames)
            input.append(frame.pixels.begin(), frame.pixels.end());
        return input;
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
        EXPECT_EQ(dir.entries("out"), std::vector<std::string>());
    }

    std::vector<Frame> frames;
};

class LattixThreadStartFault : public LattixThreadStart, public testing::WithParamInterface<StartCase>
{
};

TEST_P(LattixThreadStartFault, EndsTheRunBeforeAnyWork)
{
    const StartCase& c = GetParam();
    if (ncnn::get_cpu_count() < c.cpus_needed)
        GTEST_SKIP() << "the case needs " << c.cpus_needed << " CPUs for its loaders or savers";

    std::vector<std::string> argv = args(c.stream);
    argv.insert(argv.end(), {"-g", c.gpus, "-j", c.jobs});
    RunOptions options;
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, c.limit + loading_trials(c.gpus, c.jobs),
                                         c.worker_limit);
    options.timeout_seconds = 60;
    if (c.stream)
        options.stdin_data = stream_input();
    const RunResult r = run_lattix(argv, options);

    if (!c.message.empty())
    {
        expect_refused(r, c.message);
        return;
    }

    // every thread started: the run is the usual one
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.stream)
    {
        EXPECT_EQ(messages(r.err), std::vector<std::string>({"frame=1", "frame=2"}));
        EXPECT_EQ(r.out.size(), 2u * W * H * 3);
        return;
    }
    EXPECT_EQ(messages(r.err), std::vector<std::string>());
    std::vector<std::string> names = dir.entries("out");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"00000001.png", "00000002.png", "00000003.png"}));
    // the first output is the first input (time step 0)
    EXPECT_EQ(max_byte_difference(read_frame("out/00000001.png"), frames[0]), 0);
}

// Main starts our threads in the order loader, processing threads entry by
// entry, savers (the loader starts its team); limit picks the first that
// fails (after the main thread's
// trial of the CPU entry's loading team, which all start). In "0,-1,0"
// with "1:2,4,2:1" they are: loader 0; gpu entry 0's two; cpu entry 1's
// one; gpu entry 2's two; saver 0.
INSTANTIATE_TEST_SUITE_P(Lattix, LattixThreadStartFault, testing::Values(
    StartCase{"FileFirstLoader", false, "0", "2:2:2", 1, 0, thread_start_failure("loader thread 0")},
    StartCase{"FileLoaderTeamMember", false, "0", "2:2:2", 2, 100, thread_start_failure("loader thread 1"), 0},
    StartCase{"FileFirstProcessing", false, "0,-1,0", "1:2,4,2:1", 1, 1, thread_start_failure("processing thread 0 of gpu entry 0")},
    StartCase{"FileMiddleProcessingOnTheCpu", false, "0,-1,0", "1:2,4,2:1", 1, 3, thread_start_failure("processing thread 0 of cpu entry 1")},
    StartCase{"FileLastProcessing", false, "0,-1,0", "1:2,4,2:1", 1, 5, thread_start_failure("processing thread 1 of gpu entry 2")},
    StartCase{"FileSaverAfterAllProcessing", false, "0,-1,0", "1:2,4,2:1", 1, 6, thread_start_failure("saver thread 0")},
    StartCase{"FileCpuEntryOnly", false, "-1", "1:4:1", 1, 1, thread_start_failure("processing thread 0 of cpu entry 0")},
    StartCase{"FileCpuEntryHasOneThread", false, "-1", "1:4:1", 1, 2, thread_start_failure("saver thread 0")},
    StartCase{"FileLastSaver", false, "0", "1:1:2", 2, 3, thread_start_failure("saver thread 1")},
    StartCase{"FileAllStart", false, "0,-1,0", "1:2,4,2:1", 1, 7, ""},
    StartCase{"StreamReader", true, "0", "1:2:1", 1, 0, thread_start_failure("stream reader thread")},
    StartCase{"StreamProcessingOnTheCpu", true, "0,-1", "1:2,3:1", 1, 3, thread_start_failure("processing thread 0 of cpu entry 1")},
    StartCase{"StreamWriter", true, "0,-1", "1:2,3:1", 1, 4, thread_start_failure("stream writer thread")},
    StartCase{"StreamAllStart", true, "0,-1", "1:2,3:1", 1, 5, ""},
    // a CPU entry's calls run on worker threads, started before any work;
    // two CPUs give the entry a worker beside its processing thread
    StartCase{"FileCpuWorkers", false, "0,-1", "1:1,4:1", 2, 100, thread_start_failure("worker threads of processing thread 0 of cpu entry 1"), 0},
    StartCase{"StreamCpuWorkers", true, "-1", "1:2:1", 2, 100, thread_start_failure("worker threads of processing thread 0 of cpu entry 0"), 0},
    StartCase{"FileCpuWorkersAllStart", false, "-1", "1:2:1", 2, 100, "", 1}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A user's processes and threads limited far below the 300 processing
// threads asked for, so that a processing thread fails for real.
TEST_F(LattixThreadStart, ProcessLimitOfTheUser)
{
    LimitedUser user;
    std::string why;
    if (!find_limited_user(LATTIX_PATH, &user, &why))
        GTEST_SKIP() << why;
    dir.mkdir("cache");
    open_to_everyone(dir.root);

    std::vector<std::string> argv = {LATTIX_PATH};
    const std::vector<std::string> run_args = args(false);
    argv.insert(argv.end(), run_args.begin(), run_args.end());
    argv.insert(argv.end(), {"-g", "0", "-j", "1:300:1"});
    RunOptions options;
    options.cwd = dir.root;
    options.env = limited_user_env(dir.path("cache"));
    options.env.push_back(LAVAPIPE_ENV);
    options.timeout_seconds = 60;
    const RunResult r = run_process(as_limited_user(user, 100, argv), options);

    expect_process_limit_refusal(r);
    EXPECT_EQ(dir.entries("out"), std::vector<std::string>());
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

class LattixThreadCounts : public LattixThreadStart, public testing::WithParamInterface<CountCase>
{
};

// Refused before any thread of ours is tried: the injector fails the first
// one, whose message would show. A run let through would start threads
// without end, hence the injector and the memory limit.
TEST_P(LattixThreadCounts, TotalBeyondAnIntIsRefused)
{
    const CountCase& c = GetParam();
    std::vector<std::string> argv = args(c.stream);
    argv.insert(argv.end(), {"-g", c.gpus, "-j", c.jobs});
    RunOptions options;
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, 0);
    options.timeout_seconds = 60;
    options.memory_limit_kb = 1024 * 1024;
    if (c.stream)
        options.stdin_data = stream_input();
    expect_refused(run_lattix(argv, options), "too many threads");
}

// The two: the threads to start of a file run, and the processing
// threads of two entries in stream mode. (With -g -1 the first
// has one processing thread, which is no overflow.)
INSTANTIATE_TEST_SUITE_P(Lattix, LattixThreadCounts, testing::Values(
    CountCase{"FileThreadsToStart", false, "0", "2:2147483647:1"},
    CountCase{"StreamTwoEntries", true, "0,0", "1000:64,2147483647:8"},
    CountCase{"StreamPoolSpareSlots", true, "0", "1:2147483647:1"},
    CountCase{"CpuAndGpuEntries", false, "-1,0,0", "1:5,2147483647,1:1"},
    CountCase{"ManyEntries", false, "0,0,0,0,0", "1:1000000000,1000000000,1000000000,1000000000,1000000000:1"},
    // before the GPU instance, so before its entries are checked
    CountCase{"BeforeTheGpus", false, "0,9", "1:2147483647,1:1"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// The CPU entry counts one processing thread whatever -j says: the issue's
// first command line as it was, which runs as usual.
TEST_F(LattixThreadStart, CpuEntryCountsOneThread)
{
    std::vector<std::string> argv = args(false);
    argv.insert(argv.end(), {"-g", "-1", "-j", "2:2147483647:1"});
    RunOptions options;
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, 4 + loading_trials("-1", "2:2147483647:1"));
    options.timeout_seconds = 60;
    const RunResult r = run_lattix(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>());
    EXPECT_EQ(dir.entries("out").size(), 3u);
}

// A run swept over a limit of its threads. The refusals listed are among
// those met where the machine has cpus_needed CPUs, so that the teams they
// name have more than one thread.
struct SweepCase
{
    const char* name;
    bool stream;
    const char* gpus;
    const char* jobs;
    std::vector<std::string> refusals;
    int cpus_needed;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c)
{
    return os << c.name;
}

class LattixThreadLimit : public LattixThreadStart, public testing::WithParamInterface<SweepCase>
{
protected:
    std::vector<std::string> argv() const
    {
        const SweepCase& c = GetParam();
        std::vector<std::string> argv = {LATTIX_PATH};
        const std::vector<std::string> run_args = args(c.stream);
        argv.insert(argv.end(), run_args.begin(), run_args.end());
        argv.insert(argv.end(), {"-g", c.gpus, "-j", c.jobs});
        return argv;
    }

    RunOptions options() const
    {
        RunOptions options;
        options.cwd = dir.root;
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
        const SweepCase& c = GetParam();
        if (ncnn::get_cpu_count() < c.cpus_needed)
            return;
        for (const std::string& message : c.refusals)
            EXPECT_TRUE(refused_with(sweep, message)) << message;
    }
};

// As a user of its own under a process limit, with the defaults a user
// has: every thread counts, the runtime's and the driver's too.
TEST_P(LattixThreadLimit, UnderTheUsersProcessLimit)
{
    LimitedUser user;
    std::string why;
    if (!find_limited_user(LATTIX_PATH, &user, &why))
        GTEST_SKIP() << why;
    dir.mkdir("cache");
    open_to_everyone(dir.root);

    const SweepResult sweep = sweep_thread_limit(
        [&](int limit) {
            RunOptions run_options = options();
            const std::vector<std::string> cache_env = limited_user_env(dir.path("cache"));
            run_options.env.insert(run_options.env.end(), cache_env.begin(), cache_env.end());
            return run_process(as_limited_user(user, limit, argv()), run_options);
        },
        dir.path("out"), 200);
    expect_refusals(sweep);
}

// The same with the fault injector's cap on the process's threads, which
// needs no other user.
TEST_P(LattixThreadLimit, UnderTheInjectedLimit)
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
        dir.path("out"), 200);
    expect_refusals(sweep);
}

INSTANTIATE_TEST_SUITE_P(Lattix, LattixThreadLimit, testing::Values(
    SweepCase{"CpuEntry", false, "-1", "1:4:1", {
        thread_start_failure("worker threads of loading cpu entry 0"),
        thread_start_failure("worker threads of processing thread 0 of cpu entry 0")}, 2},
    // the main thread's team for loading grows from the first entry's two
    SweepCase{"CpuEntriesOfTwoSizes", false, "-1,-1", "1:2,4:1", {
        thread_start_failure("worker threads of loading cpu entry 1"),
        thread_start_failure("worker threads of processing thread 0 of cpu entry 0"),
        thread_start_failure("processing thread 0 of cpu entry 1"),
        thread_start_failure("worker threads of processing thread 0 of cpu entry 1")}, 3},
    SweepCase{"StreamCpuEntry", true, "-1", "1:3:1", {
        thread_start_failure("worker threads of loading cpu entry 0"),
        thread_start_failure("worker threads of processing thread 0 of cpu entry 0"),
        thread_start_failure("stream writer thread")}, 2},
    SweepCase{"GpuEntry", false, "0", "1:2:1", {
        thread_start_failure("processing thread 1 of gpu entry 0"),
        thread_start_failure("saver thread 0")}, 1}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

struct DeviceCase
{
    const char* name;
    const char* gpus;
    const char* jobs;
};

std::ostream& operator<<(std::ostream& os, const DeviceCase& c)
{
    return os << c.name;
}

class LattixDeviceNotMade : public LattixThreadStart, public testing::WithParamInterface<DeviceCase>
{
};

// Under a process limit that leaves the main thread alone, the Vulkan
// driver cannot start the threads of its device and vkCreateDevice fails:
// the GPU entry is refused as an invalid one, before any engine loads.
TEST_P(LattixDeviceNotMade, RefusedAsInvalid)
{
    const DeviceCase& c = GetParam();
    LimitedUser user;
    std::string why;
    if (!find_limited_user(LATTIX_PATH, &user, &why))
        GTEST_SKIP() << why;
    dir.mkdir("cache");
    open_to_everyone(dir.root);

    std::vector<std::string> argv = {LATTIX_PATH};
    const std::vector<std::string> run_args = args(false);
    argv.insert(argv.end(), run_args.begin(), run_args.end());
    argv.insert(argv.end(), {"-g", c.gpus, "-j", c.jobs});
    RunOptions options;
    options.cwd = dir.root;
    options.env = limited_user_env(dir.path("cache"));
    options.env.push_back(LAVAPIPE_ENV);
    if (SANITIZED_BUILD)
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.timeout_seconds = 60;
    const RunResult r = run_process(as_limited_user(user, 1, argv), options);

    EXPECT_EQ(dir.entries("out"), std::vector<std::string>());
    if (!expect_device_refused(r))
        GTEST_SKIP() << "the driver made its device without a thread of its own: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Lattix, LattixDeviceNotMade, testing::Values(
    DeviceCase{"GpuEntry", "0", "1:2:1"},
    DeviceCase{"GpuAndCpuEntries", "0,-1", "1:2,2:1"},
    DeviceCase{"GpuEntryBetweenCpuEntries", "-1,0,-1", "1:2,2,2:1"}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

} // namespace
