#include "pipeline_start.h"

StartGate::StartGate()
    : state(0)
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

int GatedThread::start(StartGate* start_gate, void* (*start_routine)(void*), void* start_args)
{
    gate = start_gate;
    routine = start_routine;
    args = start_args;
    // default attributes, as ncnn::Thread has
    return pthread_create(&handle, 0, run, this);
}

void GatedThread::join()
{
    pthread_join(handle, 0);
}

void* GatedThread::run(void* self)
{
    GatedThread* thread = (GatedThread*)self;
    if (thread->gate->wait())
        thread->routine(thread->args);
    return 0;
}
