/*
 * Starts a pipeline's threads one at a time behind a shared gate, words start failures as lines on
 * standard error, and settles the thread counts the pipeline is built with. Loaders, processors
 * and savers all pass through one helper, which files the new thread under its group and, when the
 * thread prepares, waits for its arrival. After a failure, stop_pipeline opens the gate with stop
 * and then joins whatever was filed.
 */
#include "pipeline_threads.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cpu.h"
#include "gpu.h"

typedef std::vector<std::unique_ptr<GatedThread>> ThreadGroup;

// Every started thread arrives at the gate, with or without a prepare step, so this sum is also
// the number of arrivals to expect.
static int started_count(const PipelineThreads& threads)
{
    return (int)(threads.loaders.size() + threads.processors.size() + threads.savers.size());
}

// Starts one more thread of group; what names it in the message. Returns
// 0, or -1 after "start <what> failed: <reason>". A thread that prepares
// (starts threads of its own) is waited for until it arrived, so that the
// next one is tried only then; its preparation's error number is then
// returned in *prepare_error (0 when it prepared), for the caller to word.
static int start_thread(PipelineThreads& threads, ThreadGroup& group, void* (*routine)(void*), void* args,
                        const char* what, int (*prepare)(void*) = 0, int* prepare_error = 0)
{
    std::unique_ptr<GatedThread> thread(new GatedThread);
    thread->name = what;
    const int err = thread->start(&threads.gate, routine, args, prepare);
    if (err != 0)
    {
        fprintf(stderr, "start %s failed: %s\n", what, strerror(err));
        return -1;
    }
    // Only a started thread is filed, because stop_pipeline joins all it finds. Filing comes
    // before the wait below, so the count includes this thread, and one whose preparation fails is
    // still joined later.
    group.push_back(std::move(thread));

    if (prepare)
    {
        // The gate counts arrivals of all groups together: with one loader filed and this the
        // second processor, the wait is for 3. The thread stores its result before it arrives, so
        // the read below finds it set.
        threads.gate.wait_for_arrivals(started_count(threads));
        *prepare_error = group.back()->prepare_error();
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
    int err = 0;
    if (start_thread(threads, threads.loaders, run_loader_team, team, "loader thread 0", start_loader_members, &err)
        != 0)
        return -1;
    if (err != 0)
    {
        // The loader thread set missing before arriving. For a team of 4 with only two of the
        // three extra threads startable, it is 1 + 2 = 3.
        fprintf(stderr, "start loader thread %d failed: %s\n", team->missing, strerror(err));
        return -1;
    }
    return 0;
}

int start_processing_thread(PipelineThreads& threads, void* (*routine)(void*), void* args, int n, int entry,
                            bool cpu_entry, int (*prepare)(void*))
{
    char what[96];
    snprintf(what, sizeof(what), "processing thread %d of %s entry %d", n, cpu_entry ? "cpu" : "gpu", entry);
    int err = 0;
    if (start_thread(threads, threads.processors, routine, args, what, prepare, &err) != 0)
        return -1;
    if (err != 0)
    {
        fprintf(stderr, "start worker threads of %s failed: %s\n", what, strerror(err));
        return -1;
    }
    return 0;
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

void stop_pipeline(PipelineThreads& threads)
{
    // The gate has to open before any join, since the started threads block there and the joins
    // would otherwise never return.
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
    // The GPU list is settled first, because its length decides how many thread counts are filled
    // in below.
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
    // At least 1, so that the cap cannot bring a thread count down to zero.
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
    // The sum starts from the 64-bit total, so each addition is done in 64 bits. With one loader
    // and one saver, 13 is added, and totals up to INT_MAX - 13 pass.
    if (total + STREAM_POOL_SPARE_SLOTS + jobs_load + jobs_save + 1 > INT_MAX)
    {
        fprintf(stderr, "too many threads\n");
        return -1;
    }
    return (int)total;
}
