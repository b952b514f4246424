// The start gate and the checked threads of toolkit/pipeline_start: a
// thread's work runs once the gate says go, and never when it says stop,
// whether the thread reaches the gate before or after it is opened.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline_start.h"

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

} // namespace
