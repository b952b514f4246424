#include "pipeline_start.h"

#include <omp.h>

#include <algorithm>
#include <vector>

StartGate::StartGate()
    : state(0), arrived(0)
{
}

void StartGate::open(bool go)
{
    lock.lock();
    state = go ? 1 : 2;
    cond.broadcast();
    lock.unlock();
}

bool StartGate::wait()
{
    lock.lock();
    while (state == 0)
        cond.wait(lock);
    const bool go = state == 1;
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

// Threads that hold their place until all of them have started.
struct WorkerProbe
{
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond;
    bool done = false;
};

static void* hold_until_done(void* arg)
{
    WorkerProbe* probe = (WorkerProbe*)arg;
    probe->lock.lock();
    while (!probe->done)
        probe->cond.wait(probe->lock);
    probe->lock.unlock();
    return 0;
}

int start_worker_team(int workers)
{
    // as many as the runtime would start (it may be held to fewer)
    const int others = std::min(workers, omp_get_thread_limit()) - 1;
    if (others <= 0)
        return 0;

    int err = 0;
    {
        WorkerProbe probe;
        std::vector<pthread_t> started;
        for (int i = 0; i < others && err == 0; i++)
        {
            pthread_t handle;
            err = pthread_create(&handle, 0, hold_until_done, &probe);
            if (err == 0)
                started.push_back(handle);
        }
        probe.lock.lock();
        probe.done = true;
        probe.cond.broadcast();
        probe.lock.unlock();
        for (pthread_t handle : started)
            pthread_join(handle, 0);
    }
    if (err != 0)
        return err;

    // the runtime's own, which stay for this thread's regions
    #pragma omp parallel num_threads(workers)
    {
    }
    return 0;
}
