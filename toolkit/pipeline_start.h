// Starting a pipeline's threads so that no work is done unless all of them
// started: each thread first prepares (starts what it needs of its own) and
// arrives at a gate, which main opens with "go" once every thread has
// started and those that prepare have done so, or with "stop" when one
// could not start or prepare, so that the started ones return without
// touching a queue.
#pragma once

#include <pthread.h>

#include <string>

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

    // A thread has prepared and come to the gate.
    void arrive();

    // Waits until count threads have arrived.
    void wait_for_arrivals(int count);

private:
    enum State
    {
        CLOSED,
        GO,
        STOP
    };

    ncnn::Mutex lock;
    ncnn::ConditionVariable cond;
    State state;
    int arrived;
};

// A thread of ours whose start is checked: ncnn::Thread drops the result of
// pthread_create, so a thread that never started would be waited for.
class GatedThread
{
public:
    // Starts a thread that runs prepare(args) when given, arrives at gate,
    // waits, then runs routine(args) if the gate says go. Returns 0, or
    // pthread_create's error number (no thread was started).
    int start(StartGate* gate, void* (*routine)(void*), void* args, int (*prepare)(void*) = 0);

    // Waits for the started thread to end.
    void join();

    // What prepare returned (0 without one); read once the thread arrived.
    int prepare_error() const;

    // What the thread is, for messages.
    std::string name;

private:
    static void* run(void* self);

    pthread_t handle;
    StartGate* gate = 0;
    void* (*routine)(void*) = 0;
    void* args = 0;
    int (*prepare)(void*) = 0;
    int prepared = 0;
};

// Starts the team that the OpenMP runtime gives the calling thread's
// parallel regions of workers threads (the thread itself is one of them),
// so that the regions that follow, all of that size, find every member
// running and start none. The runtime keeps a thread's team between its
// regions; a region of another size ends the surplus members or starts the
// missing ones, and the runtime ends the process when it cannot start one.
// So the system is asked first, with as many threads of our own as are
// missing, all running at once; their places are given back before the
// runtime's are taken. Returns 0, or the error number of the first of ours
// that could not start (the team is then as it was), with *missing, when
// given, the number the team member it stood for would have had (the
// calling thread is member 0).
int start_worker_team(int workers, int* missing = 0);
