// Starting a pipeline's threads so that no work is done unless all of them
// started: each thread first waits at a gate, which main opens with "go"
// once every thread is running, or with "stop" when one could not start, so
// that the started ones return without touching a queue.
#pragma once

#include <pthread.h>

#include "platform.h" // ncnn::Mutex, ncnn::ConditionVariable

class StartGate
{
public:
    StartGate();

    // Lets the threads waiting at the gate, and any that come to it later,
    // run their work (go) or return at once (!go).
    void open(bool go);

    // Waits until the gate is opened. Returns true for go.
    bool wait();

private:
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond;
    int state; // 0: closed, 1: go, 2: stop
};

// A thread of ours whose start is checked: ncnn::Thread drops the result of
// pthread_create, so a thread that never started would be waited for.
class GatedThread
{
public:
    // Starts a thread that waits at gate, then runs routine(args) if the
    // gate says go. Returns 0, or pthread_create's error number (no thread
    // was started).
    int start(StartGate* gate, void* (*routine)(void*), void* args);

    // Waits for the started thread to end.
    void join();

private:
    static void* run(void* self);

    pthread_t handle;
    StartGate* gate = 0;
    void* (*routine)(void*) = 0;
    void* args = 0;
};
