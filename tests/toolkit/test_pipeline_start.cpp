// The start gate and the checked threads of toolkit/pipeline_start: a
// thread's work runs once the gate says go, and never when it says stop,
// whether the thread reaches the gate before or after it is opened. The
// pipeline of toolkit/pipeline_threads: a thread that prepares is ready
// before the next starts, a stopped pipeline's threads are joined, and the
// thread total is refused beyond an int. The OpenMP runtime's team of a
// thread really started, by the count of the process's threads, and within
// a real process limit.
#include <errno.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline_start.h"
#include "pipeline_threads.h"
#include "thread_faults.h"

namespace {

struct GateCase
{
    const char* name;
    bool go;
    bool open_first; // the gate is opened before the threads start
};

std::ostream& operator<<(std::ostream& os, const GateCase& c)
{
    return os << c.name;
}

void* count_run(void* args)
{
    ((std::atomic<int>*)args)->fetch_add(1);
    return 0;
}

class StartGateRuns : public testing::TestWithParam<GateCase>
{
};

TEST_P(StartGateRuns, TheWorkOnlyOnGo)
{
    const GateCase& c = GetParam();
    const int count = 8;
    StartGate gate;
    std::atomic<int> runs(0);
    std::vector<GatedThread> threads(count);

    if (c.open_first)
        gate.open(c.go);
    for (GatedThread& thread : threads)
        ASSERT_EQ(thread.start(&gate, count_run, &runs), 0);
    if (!c.open_first)
        gate.open(c.go);
    for (GatedThread& thread : threads)
        thread.join();

    EXPECT_EQ(runs.load(), c.go ? count : 0);
}

INSTANTIATE_TEST_SUITE_P(Gate, StartGateRuns, testing::Values(
    GateCase{"GoAfterTheStarts", true, false},
    GateCase{"GoBeforeTheStarts", true, true},
    GateCase{"StopAfterTheStarts", false, false},
    GateCase{"StopBeforeTheStarts", false, true}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// The threads of the process, as /proc/self/task lists them.
int live_threads()
{
    int count = 0;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        (void)entry;
        count++;
    }
    return count;
}

// Waits, five seconds at most, until the process has count threads (the
// members a smaller region leaves over end after it). Returns the count.
int await_live_threads(int count)
{
    int live = live_threads();
    for (int i = 0; i < 5000 && live != count; i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        live = live_threads();
    }
    return live;
}

struct TeamCase
{
    const char* name;
    std::vector<int> sizes; // start_worker_team's calls, in order
    std::vector<int> teams; // the team after each, the calling thread one of it
};

std::ostream& operator<<(std::ostream& os, const TeamCase& c)
{
    return os << c.name;
}

class WorkerTeamStarts : public testing::TestWithParam<TeamCase>
{
};

// The threads of the process once those that are ending have ended (a team
// whose thread ended in an earlier test, run in the same process).
int settled_threads()
{
    int live = live_threads();
    for (int i = 0; i < 100; i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = live_threads();
        if (now == live)
            break;
        live = now;
    }
    return live;
}

// On a thread of its own, whose team is its own: the runtime's threads
// exist once the call returns, and stay.
TEST_P(WorkerTeamStarts, TheRuntimesThreadsRun)
{
    const TeamCase& c = GetParam();
    std::thread thread([&c] {
        // counted here, where a runtime that starts a thread of its own
        // with the first (ThreadSanitizer's) has done so
        const int others = settled_threads() - 1;
        for (size_t i = 0; i < c.sizes.size(); i++)
        {
            SCOPED_TRACE("call " + std::to_string(i) + " of " + std::to_string(c.sizes[i]));
            EXPECT_EQ(start_worker_team(c.sizes[i]), 0);
            EXPECT_EQ(await_live_threads(others + c.teams[i]), others + c.teams[i]);
        }
    });
    thread.join();
}

INSTANTIATE_TEST_SUITE_P(Team, WorkerTeamStarts, testing::Values(
    TeamCase{"Four", {4}, {4}},
    TeamCase{"SameSizeAgain", {4, 4}, {4, 4}},
    TeamCase{"Smaller", {4, 2}, {4, 2}},
    TeamCase{"Larger", {2, 4}, {2, 4}},
    // a region of one thread leaves the team alone
    TeamCase{"OneLeavesTheTeam", {3, 1}, {3, 3}}),
    [](const testing::TestParamInfo<TeamCase>& info) { return std::string(info.param.name); });

// In a child process run as a user of its own whose processes and threads
// are limited to team: returns 0, or the number of the first check that
// failed (the runtime itself ends the process with 1 when it cannot start
// a thread).
int start_team_within_limit(unsigned uid, int team)
{
    if (setgid(uid) != 0 || setuid(uid) != 0)
        return 2;
    const rlimit limit = {(rlim_t)team, (rlim_t)team};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0)
        return 3;

    // the whole team fits once: the trial's threads give their places back
    // before the runtime's take them
    if (start_worker_team(team) != 0)
        return 4;
    if (live_threads() != team)
        return 5;
    // the same size again takes no place more
    if (start_worker_team(team) != 0)
        return 6;
    // a larger one does not fit: refused by the trial, and the team is kept
    if (start_worker_team(team + 1) != EAGAIN)
        return 7;
    if (live_threads() != team)
        return 8;
    return 0;
}

TEST(WorkerTeam, StartsWithinAProcessLimit)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked from a process with threads";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a process as another user";
    const unsigned uid = free_uid();
    if (uid == 0)
        GTEST_SKIP() << "no free uid";

    const int team = 4;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(start_team_within_limit(uid, team));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Held by a processing thread from its prepare on: as the thread ends, it
// keeps it a while before saying so, so that a stop that returned without
// joining the thread would find it running.
struct EndWatch
{
    std::atomic<bool>* ended = 0;

    ~EndWatch()
    {
        if (!ended)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended->store(true);
    }
};

thread_local EndWatch end_watch;

int watch_end(void* args)
{
    end_watch.ended = (std::atomic<bool>*)args;
    return 0;
}

void* never_runs(void*)
{
    ADD_FAILURE() << "a stopped pipeline's thread ran its work";
    return 0;
}

TEST(Pipeline, StopJoinsTheProcessingThreads)
{
    const int count = 3;
    std::atomic<bool> ended[count];
    PipelineThreads threads;
    for (int i = 0; i < count; i++)
    {
        ended[i] = false;
        ASSERT_EQ(start_processing_thread(threads, never_runs, &ended[i], i, 0, true, watch_end), 0);
    }
    stop_pipeline(threads);
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(ended[i].load()) << "processing thread " << i;
}

int prepare_slowly(void* args)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ((std::atomic<bool>*)args)->store(true);
    return 0;
}

int prepare_failing(void*)
{
    return EAGAIN;
}

// Its workers started, a processing thread that prepares has arrived at
// the gate before the next thread is tried, so that the next cannot take
// their places; one that could not prepare ends the start.
TEST(Pipeline, AThreadThatPreparesIsReadyBeforeTheNext)
{
    std::atomic<bool> prepared(false);
    PipelineThreads threads;
    ASSERT_EQ(start_processing_thread(threads, never_runs, &prepared, 0, 0, true, prepare_slowly), 0);
    EXPECT_TRUE(prepared.load());
    EXPECT_EQ(start_processing_thread(threads, never_runs, 0, 0, 1, true, prepare_failing), -1);
    EXPECT_EQ(threads.processors.size(), 2u);
    stop_pipeline(threads);
}

struct CountCase
{
    const char* name;
    std::vector<int> per_entry;
    int jobs_load;
    int jobs_save;
    int total; // -1: refused
};

std::ostream& operator<<(std::ostream& os, const CountCase& c)
{
    return os << c.name;
}

class ThreadTotal : public testing::TestWithParam<CountCase>
{
};

// The processing threads, the stream pool's ten spare slots, the loaders,
// the savers and one more must fit in an int.
TEST_P(ThreadTotal, FitsInAnInt)
{
    const CountCase& c = GetParam();
    EXPECT_EQ(count_processing_threads(c.per_entry, c.jobs_load, c.jobs_save), c.total);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadTotal, testing::Values(
    CountCase{"AtTheLimit", {INT_MAX - 13}, 1, 1, INT_MAX - 13},
    CountCase{"OnePast", {INT_MAX - 12}, 1, 1, -1},
    CountCase{"EntriesAtTheLimit", {INT_MAX / 2, INT_MAX / 2 - 15}, 2, 3, INT_MAX - 16},
    CountCase{"EntriesOnePast", {INT_MAX / 2, INT_MAX / 2 - 14}, 2, 3, -1},
    CountCase{"Defaults", {2}, 1, 1, 2}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

} // namespace
