// The threads of a program's pipeline: one loader, the processing threads
// and the savers, handing Tasks on through two TaskQueues.
#pragma once

#include <vector>

#include "platform.h" // ncnn::Thread

#include "task_queue.h"

struct PipelineThreads
{
    ncnn::Thread* loader = 0;
    std::vector<ncnn::Thread*> processors;
    std::vector<ncnn::Thread*> savers;
};

// Stops the pipeline in order: a queue gets its end Tasks, one per
// consumer, only after its producers are joined.
template <class Task>
void drain_pipeline(const PipelineThreads& threads, TaskQueue<Task>& toproc, TaskQueue<Task>& tosave, const Task& end)
{
    threads.loader->join();

    for (size_t i = 0; i < threads.processors.size(); i++)
        toproc.put(end);
    for (size_t i = 0; i < threads.processors.size(); i++)
        threads.processors[i]->join();

    for (size_t i = 0; i < threads.savers.size(); i++)
        tosave.put(end);
    for (size_t i = 0; i < threads.savers.size(); i++)
        threads.savers[i]->join();
}

// Deletes the joined threads.
void delete_pipeline_threads(PipelineThreads& threads);

// The defaults of the per-GPU lists: the default GPU, and two processing
// threads for each entry.
void fill_gpu_entry_defaults(std::vector<int>& gpuid, std::vector<int>& jobs_proc);

// Caps the load and save thread counts at the CPU count; stream mode has
// one of each, which keeps the frames in order.
void clamp_load_save_threads(int* jobs_load, int* jobs_save, bool stream_mode);
