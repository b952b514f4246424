// A fault injector for the tests, loaded with LD_PRELOAD: pthread_create
// fails with EAGAIN, as under a process limit.
// - LIVE_THREAD_LIMIT: as a process limit does, for any thread, whoever
//   starts it (the program, the OpenMP runtime, the Vulkan driver), once
//   the process has that many threads (those ended but not yet released by
//   the kernel too, which /proc/self/task still lists).
// - THREAD_START_LIMIT, WORKER_START_LIMIT: for the threads whose start
//   routine lies in the main executable (the program's own): those the main
//   thread starts (its trials of a loading team's workers among them) once
//   THREAD_START_LIMIT of them have started, those other threads start (a
//   CPU processing thread's trial of its workers) once WORKER_START_LIMIT
//   of them have.
// Without a limit, nothing of its kind fails.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Lookup
{
    uintptr_t address;
    int found;
};

// The first object dl_iterate_phdr reports is the executable.
static int find_in_executable(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    struct Lookup* lookup = (struct Lookup*)data;
    for (int i = 0; i < info->dlpi_phnum; i++)
    {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD && lookup->address >= start && lookup->address < start + segment->p_memsz)
            lookup->found = 1;
    }
    return 1; // the executable alone
}

static int in_main_executable(void* (*routine)(void*))
{
    struct Lookup lookup = {(uintptr_t)routine, 0};
    dl_iterate_phdr(find_in_executable, &lookup);
    return lookup.found;
}

// The threads of the process, as the kernel counts them under a limit.
static long live_threads(void)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    long count = 0;
    struct dirent* entry;
    while ((entry = readdir(tasks)))
    {
        if (entry->d_name[0] != '.')
            count++;
    }
    closedir(tasks);
    return count;
}

// One start at a time, so that two cannot both take the last place.
static pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;

static int create_within_live_limit(create_function next_create, long limit, pthread_t* thread,
                                    const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    pthread_mutex_lock(&live_lock);
    const int err = live_threads() >= limit ? EAGAIN : next_create(thread, attr, routine, arg);
    pthread_mutex_unlock(&live_lock);
    return err;
}

static long started_by_main;
static long started_by_others;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    static create_function next_create;
    if (!next_create)
        next_create = (create_function)dlsym(RTLD_NEXT, "pthread_create");

    const char* live_limit = getenv("LIVE_THREAD_LIMIT");
    if (live_limit)
        return create_within_live_limit(next_create, atol(live_limit), thread, attr, routine, arg);

    const int from_main = syscall(SYS_gettid) == getpid();
    const char* limit = getenv(from_main ? "THREAD_START_LIMIT" : "WORKER_START_LIMIT");
    if (!limit || !in_main_executable(routine))
        return next_create(thread, attr, routine, arg);

    // a place among the started ones is taken before the start, and given
    // back when the start fails by itself
    long* started = from_main ? &started_by_main : &started_by_others;
    if (__atomic_fetch_add(started, 1, __ATOMIC_SEQ_CST) >= atol(limit))
        return EAGAIN;
    const int err = next_create(thread, attr, routine, arg);
    if (err != 0)
        __atomic_sub_fetch(started, 1, __ATOMIC_SEQ_CST);
    return err;
}
