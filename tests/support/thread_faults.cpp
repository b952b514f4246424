#include "thread_faults.h"

#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_process.h"

std::vector<std::string> thread_start_limit_env(const std::string& injector_path, int limit, int worker_limit)
{
    const char* preload = getenv("LD_PRELOAD");
    const char* asan_options = getenv("ASAN_OPTIONS");
    std::string preloads = injector_path;
    if (preload && *preload)
        preloads += std::string(" ") + preload;
    std::string options = "verify_asan_link_order=0";
    if (asan_options && *asan_options)
        options = std::string(asan_options) + ":" + options;
    std::vector<std::string> env = {"LD_PRELOAD=" + preloads, "ASAN_OPTIONS=" + options,
                                    "THREAD_START_LIMIT=" + std::to_string(limit)};
    if (worker_limit >= 0)
        env.push_back("WORKER_START_LIMIT=" + std::to_string(worker_limit));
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
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        FILE* fp = fopen(("/proc/" + std::string(entry->d_name) + "/status").c_str(), "r");
        if (!fp)
            continue; // ended meanwhile
        bool theirs = false;
        long threads = 0;
        char line[256];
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

NobodyRun as_nobody_with_room(const std::string& program, int room, std::string* why)
{
    NobodyRun run;
    static const char* const setpriv_paths[] = {"/usr/bin/setpriv", "/bin/setpriv", 0};
    static const char* const prlimit_paths[] = {"/usr/bin/prlimit", "/bin/prlimit", 0};
    const std::string setpriv = executable(setpriv_paths);
    const std::string prlimit = executable(prlimit_paths);
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0)
    {
        *why = "only root can run a program as the user nobody";
        return run;
    }
    if (setpriv.empty() || prlimit.empty())
    {
        *why = "util-linux setpriv and prlimit are needed";
        return run;
    }
    if (!nobody || !getgrnam("nogroup"))
    {
        *why = "the user nobody or the group nogroup is missing";
        return run;
    }

    const std::vector<std::string> as_nobody = {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    std::vector<std::string> probe = as_nobody;
    probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\"", program});
    if (run_process(probe).status != 0)
    {
        *why = "the user nobody cannot run " + program + " where it lies";
        return run;
    }

    // the limit counts what nobody runs already, elsewhere on the machine too
    const long limit = tasks_of_user(nobody->pw_uid) + room;
    run.argv_prefix = as_nobody;
    run.argv_prefix.insert(run.argv_prefix.end(), {prlimit, "--nproc=" + std::to_string(limit), "--"});
    run.env = {"LP_NUM_THREADS=1", "OMP_THREAD_LIMIT=1", "MESA_SHADER_CACHE_DISABLE=true", "LC_ALL=C"};
    return run;
}

static int open_entry(const char* path, const struct stat* st, int, struct FTW*)
{
    chmod(path, S_ISDIR(st->st_mode) ? 0777 : 0666);
    return 0;
}

void open_to_everyone(const std::string& path)
{
    nftw(path.c_str(), open_entry, 16, FTW_PHYS);
}
