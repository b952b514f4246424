// lattix when one of its threads cannot start: the run says which thread
// and why, ends the threads that did start and exits with 255 having read,
// processed and written nothing; it never hangs. The fault injector picks
// the thread that fails, on GPU entries and the CPU entry, which has one
// processing thread whatever -j says; the real case runs as the user nobody
// under a process limit. Thread counts whose total does not fit in an int
// are refused before any thread starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu.h"

#include "lattix_scratch_test.h"
#include "thread_faults.h"

namespace {

const int W = 20, H = 12;

struct StartCase
{
    const char* name;
    bool stream;
    const char* gpus;
    const char* jobs;
    int cpus_needed; // loaders and savers are capped at the CPU count
    int limit;       // our threads that start; the next one fails
    std::string message; // empty: every thread starts and the run is as usual
    int worker_limit = -1; // a CPU entry's workers that start (-1: all)
};

std::ostream& operator<<(std::ostream& os, const StartCase& c)
{
    return os << c.name;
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
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, c.limit, c.worker_limit);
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

// Our threads start in the order loaders, processing threads entry by
// entry, savers; limit picks the first that fails. In "0,-1,0" with
// "1:2,4,2:1" they are: loader 0; gpu entry 0's two; cpu entry 1's one;
// gpu entry 2's two; saver 0.
INSTANTIATE_TEST_SUITE_P(Lattix, LattixThreadStartFault, testing::Values(
    StartCase{"FileFirstLoader", false, "0", "2:2:2", 1, 0, thread_start_failure("loader thread 0")},
    StartCase{"FileLoaderTeamMember", false, "0", "2:2:2", 2, 1, thread_start_failure("loader thread 1")},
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

// The case: the user nobody's processes and threads are limited
// far below the 300 processing threads asked for, so a processing thread
// fails for real.
TEST_F(LattixThreadStart, ProcessLimitOfTheUser)
{
    std::string why;
    const NobodyRun nobody = as_nobody_with_room(LATTIX_PATH, 40, &why);
    if (nobody.argv_prefix.empty())
        GTEST_SKIP() << why;
    open_to_everyone(dir.root);

    std::vector<std::string> argv = nobody.argv_prefix;
    argv.push_back(LATTIX_PATH);
    const std::vector<std::string> run_args = args(false);
    argv.insert(argv.end(), run_args.begin(), run_args.end());
    argv.insert(argv.end(), {"-g", "0", "-j", "1:300:1"});
    RunOptions options;
    options.cwd = dir.root;
    options.env = nobody.env;
    options.env.push_back(LAVAPIPE_ENV);
    options.timeout_seconds = 60;
    const RunResult r = run_process(argv, options);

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
    CountCase{"ManyEntries", false, "0,0,0,0,0", "1:1000000000,1000000000,1000000000,1000000000,1000000000:1"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// The CPU entry counts one processing thread whatever -j says: the issue's
// first command line as it was, which runs as usual.
TEST_F(LattixThreadStart, CpuEntryCountsOneThread)
{
    std::vector<std::string> argv = args(false);
    argv.insert(argv.end(), {"-g", "-1", "-j", "2:2147483647:1"});
    RunOptions options;
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, 4);
    options.timeout_seconds = 60;
    const RunResult r = run_lattix(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>());
    EXPECT_EQ(dir.entries("out").size(), 3u);
}

} // namespace
