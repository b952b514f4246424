// Runs a program with given standard input and collects what it writes, for
// end-to-end tests of the command-line programs.
#pragma once

#include <string>
#include <vector>

struct RunOptions
{
    std::string stdin_data;
    // Close our end of the program's standard output once this many bytes
    // have arrived (0: read everything).
    size_t stdout_limit = 0;
    std::vector<std::string> env;      // "NAME=value" added to the environment
    std::vector<std::string> unset;    // names taken out of it
    std::string cwd;                   // empty: ours
    int timeout_seconds = 120;         // safety net only; the test fails on it
    // Stop the program (SIGKILL) once it has run this long; for a run that
    // is only watched for a while. 0: let it finish.
    double stop_after_seconds = 0;
    // Stop the program (SIGKILL) once its peak resident memory passes this,
    // so that a fault cannot take the machine's memory. 0: no limit.
    long memory_limit_kb = 0;
};

struct RunResult
{
    int status = -1;         // exit status, when the program exited
    int signal = 0;          // the signal that killed it, else 0
    bool timed_out = false;
    bool stopped = false;          // stop_after_seconds ended it
    bool memory_exceeded = false;  // memory_limit_kb ended it
    // Peak resident memory of the program (VmHWM), as last seen while it
    // ran: sampled every 50 ms at most, so a program that lives shorter
    // than that may show 0.
    long max_rss_kb = 0;
    // The same for its address space (VmPeak).
    long max_vm_kb = 0;
    // The same peak as it rose, one sample per look, for a test that
    // watches memory over a run: when, the peak so far, and how much of
    // err had arrived by then (what the program had said it was doing).
    struct RssSample
    {
        double seconds;
        long max_rss_kb;
        size_t err_bytes;
    };
    std::vector<RssSample> rss_samples;
    std::string out;
    std::string err;
};

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// The lines of text, each without its newline.
std::vector<std::string> split_lines(const std::string& text);

// The program's own lines of its standard error err, without the GPU
// library's device lines (those starting with '[').
std::vector<std::string> messages(const std::string& err);

// A "kB" figure of a process's /proc status, such as "VmRSS" or "VmHWM";
// pid 0 is this process. 0 when it cannot be read.
long process_status_kb(int pid, const char* field);
