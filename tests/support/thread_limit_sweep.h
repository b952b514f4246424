// A program run swept over a limit of its threads (a real process limit, or
// the fault injector's cap on live threads), from 1 upwards until it is
// whole three times in a row. At every limit the run is either whole
// (status 0, standard output and the output directory's files as the run
// without a limit left them) or refused before any work (status 255,
// nothing on standard output or in the output directory, and one message
// naming what could not start, or ncnn's line and "invalid gpu device" for
// a Vulkan device that could not be made): never a hang, a signal or
// status 1. The limits where the threads of the set-up, of a CPU entry or
// of the driver run out move with the machine's CPU count; this does not.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run_process.h"

// Runs the program under limit (0: without one), with its output directory
// empty.
typedef std::function<RunResult(int limit)> LimitedRun;

struct SweepResult
{
    int first_whole = 0; // the first of the three whole runs in a row (0: none by the last limit)
    std::vector<std::string> refusals; // each refusal's message, the first time it was met, in order
};

// Sweeps limits 1..max_limit, stopping after three whole runs in a row; a
// run that breaks the rule above fails the test with its limit.
SweepResult sweep_thread_limit(const LimitedRun& run, const std::string& output_dir, int max_limit);

// Whether message is among the sweep's refusals.
bool refused_with(const SweepResult& sweep, const std::string& message);
