#include "pipeline_threads.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cpu.h"
#include "gpu.h"

typedef std::vector<std::unique_ptr<GatedThread>> ThreadGroup;

static int started_count(const PipelineThreads& threads)
{
    return (int)(threads.loaders.size() + threads.processors.size() + threads.savers.size());
}

// A thread that could not prepare, when one could not.
static int report_prepare_failure(const GatedThread& thread)
{
    if (thread.prepare_error() == 0)
        return 0;
    fprintf(stderr, "start worker threads of %s failed: %s\n", thread.name.c_str(), strerror(thread.prepare_error()));
    return -1;
}

// Starts one more thread of group; what names it in the message. One that
// prepares has started its own threads once it arrived, and only then is
// the next one tried.
static int start_thread(PipelineThreads& threads, ThreadGroup& group, void* (*routine)(void*), void* args,
                        const char* what, int (*prepare)(void*) = 0)
{
    std::unique_ptr<GatedThread> thread(new GatedThread);
    thread->name = what;
    const int err = thread->start(&threads.gate, routine, args, prepare);
    if (err != 0)
    {
        fprintf(stderr, "start %s failed: %s\n", what, strerror(err));
        return -1;
    }
    group.push_back(std::move(thread));

    if (prepare)
    {
        threads.gate.wait_for_arrivals(started_count(threads));
        return report_prepare_failure(*group.back());
    }
    return 0;
}

int start_stream_reader_thread(PipelineThreads& threads, void* (*routine)(void*), void* args)
{
    return start_thread(threads, threads.loaders, routine, args, "stream reader thread");
}

static void* run_loader_team(void* args)
{
    LoaderTeam* team = (LoaderTeam*)args;
    return team->load(team->args);
}

static int start_loader_members(void* args)
{
    LoaderTeam* team = (LoaderTeam*)args;
    return start_worker_team(team->members, &team->missing);
}

int start_loader_team(PipelineThreads& threads, LoaderTeam* team)
{
    std::unique_ptr<GatedThread> thread(new GatedThread);
    thread->name = "loader thread 0";
    const int err = thread->start(&threads.gate, run_loader_team, team, start_loader_members);
    if (err != 0)
    {
        fprintf(stderr, "start loader thread 0 failed: %s\n", strerror(err));
        return -1;
    }
    threads.loaders.push_back(std::move(thread));

    threads.gate.wait_for_arrivals(started_count(threads));
    const int team_err = threads.loaders.back()->prepare_error();
    if (team_err != 0)
    {
        fprintf(stderr, "start loader thread %d failed: %s\n", team->missing, strerror(team_err));
        return -1;
    }
    return 0;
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
    if (member < 0)
        snprintf(what, sizeof(what), "stream writer thread");
    else
        snprintf(what, sizeof(what), "saver thread %d", member);
    return start_thread(threads, threads.savers, routine, args, what);
}

int await_pipeline(PipelineThreads& threads)
{
    threads.gate.wait_for_arrivals(started_count(threads));
    for (const ThreadGroup* group : {&threads.loaders, &threads.processors, &threads.savers})
    {
        for (const std::unique_ptr<GatedThread>& thread : *group)
        {
            if (report_prepare_failure(*thread) != 0)
                return -1;
        }
    }
    return 0;
}

void stop_pipeline(PipelineThreads& threads)
{
    threads.gate.open(false);
    for (const ThreadGroup* group : {&threads.loaders, &threads.processors, &threads.savers})
    {
        for (const std::unique_ptr<GatedThread>& thread : *group)
            thread->join();
    }
}

int start_loading_workers(int workers, int entry, bool cpu_entry)
{
    const int err = start_worker_team(workers);
    if (err != 0)
    {
        fprintf(stderr, "start worker threads of loading %s entry %d failed: %s\n", cpu_entry ? "cpu" : "gpu", entry,
                strerror(err));
        return -1;
    }
    return 0;
}

// an entry's processing threads without -j's
static const int DEFAULT_PROCESSING_THREADS = 2;

void fill_gpu_entry_defaults(std::vector<int>& gpuid, std::vector<int>& jobs_proc)
{
    if (gpuid.empty())
        gpuid.push_back(ncnn::get_default_gpu_index());
    if (jobs_proc.empty())
        jobs_proc.assign(gpuid.size(), DEFAULT_PROCESSING_THREADS);
}

std::vector<int> processing_threads_asked(const std::vector<int>& gpuid, const std::vector<int>& jobs_proc)
{
    if (!jobs_proc.empty())
        return jobs_proc;
    return std::vector<int>(gpuid.empty() ? 1 : gpuid.size(), DEFAULT_PROCESSING_THREADS);
}

bool gpu_device_made(int gpu)
{
    const ncnn::VulkanDevice* device = ncnn::get_gpu_device(gpu);
    return device && device->is_valid();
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
    if (total + STREAM_POOL_SPARE_SLOTS + jobs_load + jobs_save + 1 > INT_MAX)
    {
        fprintf(stderr, "too many threads\n");
        return -1;
    }
    return (int)total;
}
