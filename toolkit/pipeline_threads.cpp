#include "pipeline_threads.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cpu.h"
#include "gpu.h"

// Starts one more thread of group; what names it in the message.
static int start_thread(PipelineThreads& threads, std::vector<GatedThread*>& group, void* (*routine)(void*),
                        void* args, const char* what, int (*prepare)(void*) = 0)
{
    GatedThread* thread = new GatedThread;
    thread->name = what;
    const int err = thread->start(&threads.gate, routine, args, prepare);
    if (err != 0)
    {
        delete thread;
        fprintf(stderr, "start %s failed: %s\n", what, strerror(err));
        return -1;
    }
    group.push_back(thread);
    return 0;
}

// A team member's name, or the stream thread's where there is no team.
static void member_name(char* what, size_t size, const char* stream_name, const char* team_name, int member)
{
    if (member < 0)
        snprintf(what, size, "%s thread", stream_name);
    else
        snprintf(what, size, "%s thread %d", team_name, member);
}

int start_loader_thread(PipelineThreads& threads, void* (*routine)(void*), void* args, int member)
{
    char what[64];
    member_name(what, sizeof(what), "stream reader", "loader", member);
    return start_thread(threads, threads.loaders, routine, args, what);
}

int start_processing_thread(PipelineThreads& threads, void* (*routine)(void*), void* args, int n, int entry,
                            bool cpu_entry, int (*prepare)(void*))
{
    char what[96];
    snprintf(what, sizeof(what), "processing thread %d of %s entry %d", n, cpu_entry ? "cpu" : "gpu", entry);
    return start_thread(threads, threads.processors, routine, args, what, prepare);
}

int start_saver_thread(PipelineThreads& threads, void* (*routine)(void*), void* args, int member)
{
    char what[64];
    member_name(what, sizeof(what), "stream writer", "saver", member);
    return start_thread(threads, threads.savers, routine, args, what);
}

int await_pipeline(PipelineThreads& threads)
{
    threads.gate.wait_for_arrivals((int)(threads.loaders.size() + threads.processors.size() + threads.savers.size()));
    for (const std::vector<GatedThread*>* group : {&threads.loaders, &threads.processors, &threads.savers})
    {
        for (const GatedThread* thread : *group)
        {
            if (thread->prepare_error() != 0)
            {
                fprintf(stderr, "start worker threads of %s failed: %s\n", thread->name.c_str(),
                        strerror(thread->prepare_error()));
                return -1;
            }
        }
    }
    return 0;
}

void stop_pipeline(PipelineThreads& threads)
{
    threads.gate.open(false);
    for (size_t i = 0; i < threads.loaders.size(); i++)
        threads.loaders[i]->join();
    for (size_t i = 0; i < threads.processors.size(); i++)
        threads.processors[i]->join();
    for (size_t i = 0; i < threads.savers.size(); i++)
        threads.savers[i]->join();
}

static void delete_threads(std::vector<GatedThread*>& group)
{
    for (size_t i = 0; i < group.size(); i++)
        delete group[i];
    group.clear();
}

void delete_pipeline_threads(PipelineThreads& threads)
{
    delete_threads(threads.loaders);
    delete_threads(threads.processors);
    delete_threads(threads.savers);
}

void fill_gpu_entry_defaults(std::vector<int>& gpuid, std::vector<int>& jobs_proc)
{
    if (gpuid.empty())
        gpuid.push_back(ncnn::get_default_gpu_index());
    if (jobs_proc.empty())
        jobs_proc.assign(gpuid.size(), 2);
}

void clamp_load_save_threads(int* jobs_load, int* jobs_save, bool stream_mode)
{
    const int cpu_count = std::max(ncnn::get_cpu_count(), 1);
    *jobs_load = std::min(*jobs_load, cpu_count);
    *jobs_save = std::min(*jobs_save, cpu_count);
    if (stream_mode)
    {
        *jobs_load = 1;
        *jobs_save = 1;
    }
}

int count_processing_threads(const std::vector<int>& per_entry, int jobs_load, int jobs_save)
{
    // in 64 bits, which a command line's worth of int counts cannot overflow
    int64_t total = 0;
    for (int n : per_entry)
        total += n;
    if (total + 10 + jobs_load + jobs_save + 1 > INT_MAX)
    {
        fprintf(stderr, "too many threads\n");
        return -1;
    }
    return (int)total;
}
