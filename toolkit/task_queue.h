// TaskQueue: the bounded, blocking, first-in first-out queue through which
// the threads of a program hand Task records to each other.
//
// At most 8 Tasks are queued: put waits while 8 are queued, take waits while
// none is. Both copy the Task (paths copied, image buffers shared by
// reference count). There is no closed flag: a consumer stops when it takes
// an end Task (id -233), which its owner puts after every producer is joined.
// One mutex and one condition variable, on which producers waiting for room
// and consumers waiting for a Task both sleep. Every put or take therefore
// wakes all waiters, after unlocking, and each re-tests its own condition.
// Waking one is not enough: the wake-up can reach a thread that cannot go on
// and sleeps again, while the one that could is never woken (with more idle
// consumers than the queue holds, the end Tasks of a shutdown deadlock).
#pragma once

#include <deque>

#include "platform.h" // ncnn::Mutex, ncnn::ConditionVariable

template <class Task>
class TaskQueue
{
public:
    enum { capacity = 8 };

    void put(const Task& task)
    {
        lock.lock();
        while (tasks.size() >= capacity)
            cond.wait(lock);
        tasks.push_back(task);
        lock.unlock();
        cond.broadcast();
    }

    void take(Task& task)
    {
        lock.lock();
        while (tasks.empty())
            cond.wait(lock);
        task = tasks.front();
        tasks.pop_front();
        lock.unlock();
        cond.broadcast();
    }

private:
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond;
    std::deque<Task> tasks;
};
