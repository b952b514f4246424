#include "pipeline_start.h"

#include <omp.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

StartGate::StartGate()
    : state(CLOSED), arrived(0)
{
}

void StartGate::open(bool go)
{
    lock.lock();
    state = go ? GO : STOP;
    cond.broadcast();
    lock.unlock();
}

bool StartGate::wait()
{
    lock.lock();
    while (state == CLOSED)
        cond.wait(lock);
    const bool go = state == GO;
    lock.unlock();
    return go;
}

void StartGate::arrive()
{
    lock.lock();
    arrived++;
    cond.broadcast();
    lock.unlock();
}

void StartGate::wait_for_arrivals(int count)
{
    lock.lock();
    while (arrived < count)
        cond.wait(lock);
    lock.unlock();
}

int GatedThread::start(StartGate* start_gate, void* (*start_routine)(void*), void* start_args,
                       int (*start_prepare)(void*))
{
    gate = start_gate;
    routine = start_routine;
    args = start_args;
    prepare = start_prepare;
    // default attributes, as ncnn::Thread has
    return pthread_create(&handle, 0, run, this);
}

void GatedThread::join()
{
    pthread_join(handle, 0);
}

int GatedThread::prepare_error() const
{
    return prepared;
}

void* GatedThread::run(void* self)
{
    GatedThread* thread = (GatedThread*)self;
    thread->prepared = thread->prepare ? thread->prepare(thread->args) : 0;
    thread->gate->arrive();
    if (thread->gate->wait())
        thread->routine(thread->args);
    return 0;
}

// Threads of our own that hold their places until all of them run.
struct WorkerProbe
{
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond;
    std::vector<pid_t> running; // their thread ids
    bool done = false;
};

static void* hold_until_done(void* arg)
{
    WorkerProbe* probe = (WorkerProbe*)arg;
    probe->lock.lock();
    probe->running.push_back((pid_t)syscall(SYS_gettid));
    probe->cond.broadcast();
    while (!probe->done)
        probe->cond.wait(probe->lock);
    probe->lock.unlock();
    return 0;
}

// Waits, a second at most, until the ended threads are gone from
// /proc/self/task: the kernel gives back their places under a process
// limit (and a pids cgroup's) just before that, and only after pthread_join
// has returned, so a thread started at once could still be refused them.
static void wait_until_released(const std::vector<pid_t>& threads)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    for (pid_t tid : threads)
    {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d", (int)tid);
        while (access(path, F_OK) == 0)
        {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                return;
            const timespec pause = {0, 100 * 1000};
            nanosleep(&pause, 0);
        }
    }
}

// Starts count threads of our own, all of them running at once, then ends
// them and waits until their places are free again. Returns 0, or the error
// number of the first that could not start, with *started the number that
// did.
static int try_threads(int count, int* started_count)
{
    WorkerProbe probe;
    std::vector<pthread_t> started;
    int err = 0;
    for (int i = 0; i < count && err == 0; i++)
    {
        pthread_t handle;
        // default attributes, as the runtime's threads have
        err = pthread_create(&handle, 0, hold_until_done, &probe);
        if (err == 0)
            started.push_back(handle);
    }

    probe.lock.lock();
    while (probe.running.size() < started.size())
        probe.cond.wait(probe.lock);
    probe.done = true;
    probe.cond.broadcast();
    probe.lock.unlock();

    for (pthread_t handle : started)
        pthread_join(handle, 0);
    wait_until_released(probe.running);
    *started_count = (int)started.size();
    return err;
}

// The size of the calling thread's team as its last region of more than
// one thread left it (a region of one leaves the team alone).
static thread_local int team_size = 1;

int start_worker_team(int workers, int* missing)
{
    // as many as the runtime would start (it may be held to fewer)
    const int team = std::min(workers, omp_get_thread_limit());
    if (team <= 1 || team == team_size)
        return 0;

    if (team > team_size)
    {
        int started = 0;
        const int err = try_threads(team - team_size, &started);
        if (err != 0)
        {
            if (missing)
                *missing = team_size + started;
            return err;
        }
    }

    // the runtime's own, which stay for this thread's regions; the size the
    // team got is what the regions that follow find
    int size = 1;
    #pragma omp parallel num_threads(team)
    {
        #pragma omp master
        size = omp_get_num_threads();
    }
    team_size = size;
    return 0;
}
