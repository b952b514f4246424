// orvex when one of its threads cannot start: the run says which thread and
// why, ends the threads that did start and exits with 255 having read,
// processed and written nothing; it never hangs. The fault injector picks
// the thread that fails; the real case runs as the user nobody under a
// process limit. Thread counts whose total does not fit in an int are
// refused before any thread starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cpu.h"

#include "fixtures.h"
#include "run_process.h"
#include "scratch_test.h"
#include "thread_faults.h"

namespace {


struct StartCase
{
    const char* name;
    bool stream;
    const char* gpus;
    const char* jobs;
    int cpus_needed; // loaders and savers are capped at the CPU count
    int limit;       // our threads that start; the next one fails
    std::string message; // empty: every thread starts and the run is as usual
};

std::ostream& operator<<(std::ostream& os, const StartCase& c)
{
    return os << c.name;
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
    options.env = thread_start_limit_env(THREAD_LIMIT_PRELOAD, c.limit);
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

// Our threads start in the order loaders, processing threads entry by
// entry, savers; limit picks the first that fails.
INSTANTIATE_TEST_SUITE_P(Orvex, OrvexThreadStartFault, testing::Values(
    StartCase{"FileFirstLoader", false, "0", "2:2:2", 1, 0, thread_start_failure("loader thread 0")},
    StartCase{"FileLoaderTeamMember", false, "0", "2:2:2", 2, 1, thread_start_failure("loader thread 1")},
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

// The case: the user nobody's processes and threads are limited
// far below the 300 processing threads asked for, so a processing thread
// fails for real.
TEST_F(OrvexThreadStart, ProcessLimitOfTheUser)
{
    std::string why;
    const NobodyRun nobody = as_nobody_with_room(ORVEX_PATH, 40, &why);
    if (nobody.argv_prefix.empty())
        GTEST_SKIP() << why;
    open_to_everyone(dir);

    std::vector<std::string> argv = nobody.argv_prefix;
    argv.insert(argv.end(), {ORVEX_PATH, "-i", "in", "-o", "out", "-m", "models", "-n", "nn-x2", "-s", "2", "-g", "0",
                             "-j", "1:300:1"});
    RunOptions options;
    options.cwd = dir;
    options.env = nobody.env;
    options.env.push_back(LAVAPIPE_ENV);
    options.timeout_seconds = 60;
    const RunResult r = run_process(argv, options);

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
    CountCase{"ManyEntries", false, "0,0,0,0,0", "1:1000000000,1000000000,1000000000,1000000000,1000000000:1"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

} // namespace
