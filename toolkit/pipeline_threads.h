// The threads of a program's pipeline: the loader (the stream reader, or a
// team of loaders in the file modes), the processing threads and the
// savers, handing Tasks on through two TaskQueues. All of them wait at the
// start gate until main has started every one.
#pragma once

#include <memory>
#include <vector>

#include "pipeline_start.h"
#include "task_queue.h"

// The stream frame pool's slots beyond one per processing thread.
enum { STREAM_POOL_SPARE_SLOTS = 10 };

// Every thread started is joined before the struct goes.
struct PipelineThreads
{
    StartGate gate;
    std::vector<std::unique_ptr<GatedThread>> loaders;
    std::vector<std::unique_ptr<GatedThread>> processors;
    std::vector<std::unique_ptr<GatedThread>> savers;
};

// Each starts routine(args) as one more thread of its kind behind the gate.
// A processing thread with prepare (a CPU entry's, which starts the worker
// threads of its calls) is waited for until it arrived ready, so that no
// thread started after it takes the places its workers need. Returns 0, or
// -1 after one line on standard error that names the thread (numbered from
// 0, as the -g entries are) and the system's reason:
//   start stream reader thread failed: <reason>
//   start processing thread <n> of gpu entry <entry> failed: <reason>
//   start processing thread <n> of cpu entry <entry> failed: <reason>
//   start worker threads of processing thread <n> of cpu entry <entry> failed: <reason>
//   start saver thread <member> failed: <reason>
//   start stream writer thread failed: <reason>              (member < 0)
int start_stream_reader_thread(PipelineThreads& threads, void* (*routine)(void*), void* args);

// The file modes' loader: one thread whose load(args) runs its loops on an
// OpenMP team of members threads (itself included), as load sizes its
// regions. The team is started before the thread arrives at the gate, and
// the thread is waited for until it has, so that no thread started after
// it takes the places of its members. The runtime counts the members among
// its threads, which shortens its wait for work when they outnumber the
// CPUs.
struct LoaderTeam
{
    void* (*load)(void*) = 0;
    void* args = 0;
    int members = 1;
    int missing = 0; // the member that could not start
};

// Starts the loader of team behind the gate. Returns 0, or -1 after
//   start loader thread <member> failed: <reason>
// for the loader itself (member 0) or the first member of its team that
// could not start.
int start_loader_team(PipelineThreads& threads, LoaderTeam* team);
int start_processing_thread(PipelineThreads& threads, void* (*routine)(void*), void* args, int n, int entry,
                            bool cpu_entry, int (*prepare)(void*) = 0);
int start_saver_thread(PipelineThreads& threads, void* (*routine)(void*), void* args, int member);

// Starts the main thread's worker threads for the OpenMP regions that
// loading engine entry runs with workers threads (see start_worker_team),
// before the engine loads. Returns 0, or -1 after
//   start worker threads of loading <gpu|cpu> entry <entry> failed: <reason>
int start_loading_workers(int workers, int entry, bool cpu_entry);

// Ends a pipeline one of whose threads could not start: the started ones
// return at the gate without touching a queue, and are joined.
void stop_pipeline(PipelineThreads& threads);

// Runs a pipeline whose threads the caller has tried to start (started:
// every one of them did, and those that prepare did so): opens the gate
// and stops the pipeline in order, a queue getting its end Tasks,
// one per consumer, only after its producers are joined. Otherwise stops
// the started threads before any work. Returns 0 when the pipeline ran, -1
// when it was stopped.
template <class Task>
int run_pipeline(PipelineThreads& threads, bool started, TaskQueue<Task>& toproc, TaskQueue<Task>& tosave,
                 const Task& end)
{
    if (!started)
    {
        // nothing was read, processed or written
        stop_pipeline(threads);
        return -1;
    }
    threads.gate.open(true);

    for (size_t i = 0; i < threads.loaders.size(); i++)
        threads.loaders[i]->join();

    for (size_t i = 0; i < threads.processors.size(); i++)
        toproc.put(end);
    for (size_t i = 0; i < threads.processors.size(); i++)
        threads.processors[i]->join();

    for (size_t i = 0; i < threads.savers.size(); i++)
        tosave.put(end);
    for (size_t i = 0; i < threads.savers.size(); i++)
        threads.savers[i]->join();
    return 0;
}

// The defaults of the per-GPU lists: the default GPU, and two processing
// threads for each entry.
void fill_gpu_entry_defaults(std::vector<int>& gpuid, std::vector<int>& jobs_proc);

// The processing threads of each entry as fill_gpu_entry_defaults leaves
// them, known before the GPU instance is made: one entry without -g.
std::vector<int> processing_threads_asked(const std::vector<int>& gpuid, const std::vector<int>& jobs_proc);

// Makes GPU gpu's device (ncnn makes a device on first use; a valid index
// is given) and tells whether it came up. When not, ncnn has said why
// ("vkCreateDevice failed ...") and the device must not be used.
bool gpu_device_made(int gpu);

// Caps the load and save thread counts at the CPU count; stream mode has
// one of each, which keeps the frames in order.
void clamp_load_save_threads(int* jobs_load, int* jobs_save, bool stream_mode);

// The processing threads of all entries added up, when that total, the
// stream frame pool's spare slots, the loaders, the savers and one more fit
// in an int, as the programs add them up. Else -1 after
// "too many threads\n" on standard error.
int count_processing_threads(const std::vector<int>& per_entry, int jobs_load, int jobs_save);
