// The stream writer's order: Tasks leave the processing threads in any
// order, frames must go out in the order they came in.
#pragma once

#include <map>

#include "task_queue.h"

// Takes Tasks from queue until one with end_id, and hands each to handle in
// id order, 0, 1, 2, ..., as soon as all before it have been handled. A Task
// is released right after it is handled.
template <class Task, class Handle>
void take_in_id_order(TaskQueue<Task>& queue, int end_id, Handle handle)
{
    std::map<int, Task> pending;
    int next = 0;

    for (;;)
    {
        Task task;
        queue.take(task);
        if (task.id == end_id)
            break;

        pending[task.id] = task;
        task = Task();

        for (typename std::map<int, Task>::iterator it = pending.find(next); it != pending.end();
             it = pending.find(next))
        {
            handle(it->second);
            pending.erase(it);
            next++;
        }
    }
}
