/*
 * Spawns a program with pipes on its three standard streams, then feeds and drains them in one
 * poll loop that also samples its memory and enforces the limits. The loop ends when both outputs
 * are closed or a limit kills the program; only then is the child reaped and its status or signal
 * stored. The memory figures come from /proc, so they must be read while the child lives. The line
 * helpers at the end split the collected text for checks.
 */
#include "run_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

long process_status_kb(int pid, const char* field)
{
    char path[64];
    if (pid == 0)
        snprintf(path, sizeof(path), "/proc/self/status");
    else
        snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE* fp = fopen(path, "r");
    if (!fp)
        return 0;
    const size_t length = strlen(field);
    long kb = 0;
    char line[256];
    // The colon must follow directly, so "VmPea" does not match "VmPeak:". atol skips the blanks
    // and stops before "kB".
    while (fgets(line, sizeof(line), fp))
        if (strncmp(line, field, length) == 0 && line[length] == ':')
            kb = atol(line + length + 1);
    fclose(fp);
    return kb;
}

// The program's peak resident memory so far. (The peak that wait4 reports
// also counts our own memory, which a spawned child shares until it runs
// the program.)
static long peak_rss_kb(pid_t pid)
{
    return process_status_kb((int)pid, "VmHWM");
}

// The monotonic clock keeps deadlines in place when the wall clock is set.
static double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A result with status -1 and signal 0 means that the program never started. A program that was
// killed keeps status -1 and has signal set.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options)
{
    RunResult result;

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps our pipe ends out of the child. If it held the write end of its own
    // input, it would never see end of file there. The copies that dup2 makes on 0, 1 and 2 stay
    // open.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // the child starts with default SIGPIPE handling whatever ours is
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    // Entries taken out are blanked here and skipped when envp is built. envp points into these
    // strings, so envs must not change after that.
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++)
        envs.push_back(*e);
    for (const std::string& name : options.unset)
    {
        // The "=" is part of the comparison, so unsetting "LC" leaves "LC_ALL=C" alone.
        for (size_t i = 0; i < envs.size(); i++)
            if (envs[i].compare(0, name.size() + 1, name + "=") == 0)
                envs[i].clear();
    }
    // a later entry replaces an earlier one of the same name
    for (const std::string& e : options.env)
    {
        // The name keeps its "=": "LC_ALL=C" gives "LC_ALL=", which blanks an inherited
        // "LC_ALL=..." before the new entry is added.
        const std::string name = e.substr(0, e.find('=') + 1);
        for (size_t i = 0; i < envs.size(); i++)
            if (envs[i].compare(0, name.size(), name) == 0)
                envs[i].clear();
        envs.push_back(e);
    }
    std::vector<char*> envp;
    for (std::string& e : envs)
        if (!e.empty())
            envp.push_back(&e[0]);
    envp.push_back(0);

    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(&a[0]);
    argp.push_back(0);

    pid_t pid;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int rc = posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While we held the child's write ends, our reads would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0)
    {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    // feed and drain at once, so that neither side blocks the other
    signal(SIGPIPE, SIG_IGN);
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    size_t fed = 0;
    fcntl(in_fd, F_SETFL, O_NONBLOCK); // a full pipe must not block the drain
    // With nothing to feed, closing at once gives the program end of file on its first read.
    if (options.stdin_data.empty())
    {
        close(in_fd);
        in_fd = -1;
    }
    const double started = now_seconds();
    const double deadline = started + options.timeout_seconds;
    // Without a stop time stop_at equals deadline, which the loop tells apart by stop_at <
    // deadline. With 5 and a timeout of 120 the run is stopped at 5 s; with 200 it times out at
    // 120 s.
    const double stop_at = options.stop_after_seconds > 0 ? started + options.stop_after_seconds : deadline;
    double next_sample = 0;
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0)
    {
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};

        if (now_seconds() >= next_sample)
        {
            // An ended process has no Vm lines and reads as 0, so the maximum keeps the last peak
            // seen.
            result.max_rss_kb = std::max(result.max_rss_kb, peak_rss_kb(pid));
            result.max_vm_kb = std::max(result.max_vm_kb, (long)process_status_kb((int)pid, "VmPeak"));
            result.rss_samples.push_back({now_seconds() - started, result.max_rss_kb, result.err.size()});
            next_sample = now_seconds() + 0.05;
            if (options.memory_limit_kb && result.max_rss_kb > options.memory_limit_kb)
            {
                result.memory_exceeded = true;
                kill(pid, SIGKILL);
                break;
            }
        }

        const double now = now_seconds();
        // Tested before the deadline, so a planned stop is not reported as a timeout.
        if (now >= stop_at && stop_at < deadline)
        {
            result.stopped = true;
            kill(pid, SIGKILL);
            break;
        }
        const double left = deadline - now;
        if (left <= 0)
        {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // wake at least every 50 ms, so that the memory samples go on while nothing flows
        if (poll(fds, n, (int)(std::min(std::min(left, stop_at - now), 0.05) * 1000) + 1) < 0 && errno != EINTR)
            break;

        for (int i = 0; i < n; i++)
        {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd)
            {
                // A pipe may take only part of the data; fed marks where the next write goes on.
                ssize_t w = write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
                if (w > 0)
                    fed += (size_t)w;
                // EAGAIN means a full pipe and is tried again. Another error, such as EPIPE from a
                // program that stopped reading, ends the feeding but not the run.
                if ((w < 0 && errno != EAGAIN) || fed == options.stdin_data.size())
                {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof(buf));
            if (r <= 0)
            {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
                continue;
            }
            if (fds[i].fd == err_fd)
            {
                result.err.append(buf, (size_t)r);
                continue;
            }
            result.out.append(buf, (size_t)r);
            // The limit closes the pipe but does not trim the text: with a limit of 100, a first
            // read of 4096 bytes leaves 4096 in out. The program's next write then meets a closed
            // pipe.
            if (options.stdout_limit && result.out.size() >= options.stdout_limit)
            {
                close(out_fd);
                out_fd = -1;
            }
        }
    }
    // Closed before the wait, so that a program still reading its input sees the end of it.
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);

    int wstatus = 0;
    // A signal to us can interrupt the wait, so it is repeated until the child is reaped.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline adds no empty line, but inner blank lines stay: "a\n\nb\n" gives "a", "" and
    // "b".
    while (start < text.size())
    {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> messages(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(err))
        if (!line.empty() && line[0] != '[')
            out.push_back(line);
    return out;
}
