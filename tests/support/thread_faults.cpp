/*
 * Builds the environments and command lines that make a program's thread starts fail, either
 * through the preloaded injector or under a real process limit. For the real limit,
 * find_limited_user fills a LimitedUser with tools and a free uid and proves it with a trial run.
 * as_limited_user then turns that into a command prefix. Both the choice of uid and the limit rest
 * on counting the uid's threads in /proc.
 */
#include "thread_faults.h"

#include <dirent.h>
#include <ftw.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_process.h"

// The injector ahead of what LD_PRELOAD holds, and a sanitizer runtime that
// lets it.
static std::vector<std::string> injector_env(const std::string& injector_path)
{
    const char* preload = getenv("LD_PRELOAD");
    const char* asan_options = getenv("ASAN_OPTIONS");
    std::string preloads = injector_path;
    if (preload && *preload)
        preloads += std::string(" ") + preload;
    // Our option goes last, because a later sanitizer option overrides an earlier one of the same
    // name.
    std::string options = "verify_asan_link_order=0";
    if (asan_options && *asan_options)
        options = std::string(asan_options) + ":" + options;
    return {"LD_PRELOAD=" + preloads, "ASAN_OPTIONS=" + options};
}

std::vector<std::string> thread_start_limit_env(const std::string& injector_path, int limit, int worker_limit)
{
    std::vector<std::string> env = injector_env(injector_path);
    env.push_back("THREAD_START_LIMIT=" + std::to_string(limit));
    // Left unset, the variable makes the injector pass the threads that other threads start.
    if (worker_limit >= 0)
        env.push_back("WORKER_START_LIMIT=" + std::to_string(worker_limit));
    return env;
}

std::vector<std::string> live_thread_limit_env(const std::string& injector_path, int limit)
{
    std::vector<std::string> env = injector_env(injector_path);
    env.push_back("LIVE_THREAD_LIMIT=" + std::to_string(limit));
    return env;
}

// The processes and threads whose real user is uid, which its process
// limit counts.
static long tasks_of_user(uid_t uid)
{
    long tasks = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    while (dirent* entry = readdir(proc))
    {
        // Only the entries of /proc that start with a digit are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        FILE* fp = fopen(("/proc/" + std::string(entry->d_name) + "/status").c_str(), "r");
        if (!fp)
            continue; // ended meanwhile
        bool theirs = false;
        long threads = 0;
        char line[256];
        // The first number after "Uid:" is the real uid. Threads are added rather than processes,
        // so one process with "Threads: 4" counts as 4.
        while (fgets(line, sizeof(line), fp))
        {
            unsigned long real_uid;
            if (sscanf(line, "Uid: %lu", &real_uid) == 1)
                theirs = real_uid == uid;
            sscanf(line, "Threads: %ld", &threads);
        }
        fclose(fp);
        if (theirs)
            tasks += threads;
    }
    closedir(proc);
    return tasks;
}

static std::string executable(const char* const* candidates)
{
    for (const char* const* path = candidates; *path; path++)
    {
        if (access(*path, X_OK) == 0)
            return *path;
    }
    return "";
}

unsigned free_uid()
{
    // Test processes that run at once have distinct pids, so they pick
    // distinct uids; one that some process runs as, or that names a user,
    // is passed over.
    const unsigned pid_range = 1u << 22; // the most pids Linux hands out
    for (unsigned i = 0; i < 64; i++)
    {
        // Pids are at most one stride, so two live processes do not meet even in different rounds.
        // Pid 1234 tries 201234 first, then 4395538.
        const unsigned uid = 200000u + (unsigned)getpid() + i * pid_range;
        if (!getpwuid(uid) && tasks_of_user(uid) == 0)
            return uid;
    }
    return 0;
}

bool find_limited_user(const std::string& program, LimitedUser* user, std::string* why)
{
    static const char* const setpriv_paths[] = {"/usr/bin/setpriv", "/bin/setpriv", 0};
    static const char* const prlimit_paths[] = {"/usr/bin/prlimit", "/bin/prlimit", 0};
    static const char* const env_paths[] = {"/usr/bin/env", "/bin/env", 0};
    // The tools are looked up first, since the trial run below needs their paths as well as the
    // uid.
    user->setpriv = executable(setpriv_paths);
    user->prlimit = executable(prlimit_paths);
    user->env = executable(env_paths);
    if (geteuid() != 0)
    {
        *why = "only root can run a program as another user";
        return false;
    }
    if (user->setpriv.empty() || user->prlimit.empty() || user->env.empty())
    {
        *why = "util-linux setpriv and prlimit, and env, are needed";
        return false;
    }

    user->uid = free_uid();
    if (user->uid == 0)
    {
        *why = "no free uid";
        return false;
    }

    // The trial runs as the new user, so it also covers directories on the way to program that
    // this user cannot search. The shell gets program as $0, which spares any quoting.
    std::vector<std::string> probe = as_limited_user(*user, 10, {"/bin/sh", "-c", "test -x \"$0\"", program});
    if (run_process(probe).status != 0)
    {
        *why = "another user cannot run " + program + " where it lies";
        return false;
    }
    return true;
}

// The order matters: setpriv changes the user first, prlimit then sets the limit for that user,
// and env drops the variables last, just before argv.
std::vector<std::string> as_limited_user(const LimitedUser& user, int room, const std::vector<std::string>& argv)
{
    const std::string id = std::to_string(user.uid);
    std::vector<std::string> command = {user.setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    // The kernel's limit covers all the user's tasks, so those running now are added: 3 running
    // and room 10 give --nproc=13. The count is taken here, so build the command shortly before
    // its run.
    if (room > 0)
        command.insert(command.end(),
                       {user.prlimit, "--nproc=" + std::to_string(tasks_of_user(user.uid) + room), "--"});
    command.insert(command.end(), {user.env, "-u", "OMP_THREAD_LIMIT", "-u", "LP_NUM_THREADS"});
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::vector<std::string> limited_user_env(const std::string& cache_dir)
{
    return {"LC_ALL=C", "MESA_SHADER_CACHE_DIR=" + cache_dir};
}

// nftw calls this for each entry; returning 0 keeps the walk going even when chmod fails. Plain
// files end up without execute bits, so this suits data, not programs to be run.
static int open_entry(const char* path, const struct stat* st, int, struct FTW*)
{
    chmod(path, S_ISDIR(st->st_mode) ? 0777 : 0666);
    return 0;
}

void open_to_everyone(const std::string& path)
{
    // Without FTW_DEPTH a directory is visited before its contents. 16 is the most directories
    // held open at once.
    nftw(path.c_str(), open_entry, 16, FTW_PHYS);
}
