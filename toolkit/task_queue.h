// TaskQueue: the bounded, blocking, first-in first-out queue through which
// the threads of a program hand Task records to each other.
//
// At most 8 Tasks are queued: put waits while 8 are queued, take waits while
// none is. Both copy the Task (paths copied, image buffers shared by
// reference count). There is no closed flag: a consumer stops when it takes
// an end Task (id -233), which its owner puts after every producer is joined.
// One mutex and one condition variable; every put or take signals once,
// after unlocking, and every waiter re-tests its condition when woken.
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
        cond.signal();
    }

    void take(Task& task)
    {
        lock.lock();
        while (tasks.empty())
            cond.wait(lock);
        task = tasks.front();
        tasks.pop_front();
        lock.unlock();
        cond.signal();
    }

private:
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond;
    std::deque<Task> tasks;
};
