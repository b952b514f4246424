// orvex: upscales images, or raw video frames streamed through standard input
// and output, with a super-resolution network on Vulkan GPUs.
//
// main owns everything a run uses: the engines (one per GPU entry), the
// stream frame pool, the threads and their argument records. It sets them up
// on its own thread, starts the loader, the processing threads and the
// savers in that order, and stops them in that order with end Tasks.

#include <locale.h>
#include <stdio.h>

#include <new>
#include <vector>

#include "gpu.h"
#include "platform.h"

#include "console.h"
#include "options.h"
#include "orvex.h"
#include "pipeline_file.h"
#include "pipeline_stream.h"
#include "pipeline_threads.h"
#include "task.h"
#include "unicode.h"

// Tile edge for a GPU's memory budget in megabytes.
static int automatic_tilesize(uint32_t heap_budget)
{
    if (heap_budget > 1900)
        return 200;
    if (heap_budget > 550)
        return 100;
    if (heap_budget > 190)
        return 64;
    return 32;
}

// Fills the per-GPU defaults, clamps the thread counts and checks the GPU
// indices (needs the GPU instance). Returns 0, or -1 after the message.
static int set_up_gpu_entries(Options& opt)
{
    fill_gpu_entry_defaults(opt.gpuid, opt.jobs_proc);
    if (opt.tilesize.empty())
        opt.tilesize.assign(opt.gpuid.size(), 0);

    clamp_load_save_threads(&opt.jobs_load, &opt.jobs_save, opt.stream_mode);

    const int gpu_count = ncnn::get_gpu_count();
    for (int gpu : opt.gpuid)
    {
        if (gpu < 0 || gpu >= gpu_count)
        {
            fprintf(stderr, "invalid gpu device\n");
            return -1;
        }
    }

    for (size_t i = 0; i < opt.gpuid.size(); i++)
    {
        if (opt.tilesize[i] == 0)
            opt.tilesize[i] = automatic_tilesize(ncnn::get_gpu_device(opt.gpuid[i])->get_heap_budget());
    }
    return 0;
}

static void delete_engines(std::vector<Orvex*>& engines)
{
    for (size_t i = 0; i < engines.size(); i++)
        delete engines[i];
    engines.clear();
}

// One engine per GPU entry, in order. A model that does not load ends the
// run before any thread could write images made without it: returns -1 with
// no engine left (the engine has said what failed).
static int create_engines(const Options& opt, std::vector<Orvex*>& engines)
{
    for (size_t i = 0; i < opt.gpuid.size(); i++)
    {
        Orvex* engine = new Orvex(opt.gpuid[i], opt.tta != 0);
        engines.push_back(engine);
        if (engine->load(opt.parampath, opt.modelpath) != 0)
        {
            delete_engines(engines);
            return -1;
        }
        engine->scale = opt.scale;
        engine->tilesize = opt.tilesize[i];
        engine->tile_margin = 10;
        engine->quiet = opt.stream_mode;
    }
    return 0;
}

// The command line and its checks, which list an input directory into the
// job lists. Those grow with the directory and its path, so memory that runs
// out there refuses the run; it is the one place where our allocations grow
// with the input without a bound of ours. Returns 0, or -1 after the message.
static int read_options(int argc, char** argv, Options& opt)
{
    try
    {
        if (parse_options(wide_arguments(argc, argv), opt) != 0 || check_options(opt) != 0)
            return -1;
    }
    catch (const std::bad_alloc&)
    {
        fprintf(stderr, "file list does not fit in memory\n");
        return -1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");

    // a closed output pipe must fail a write, not kill the process
    ignore_sigpipe();

    Options opt;
    if (read_options(argc, argv, opt) != 0)
        return -1;

    com_initialize();
    ncnn::create_gpu_instance();

    if (set_up_gpu_entries(opt) != 0)
    {
        ncnn::destroy_gpu_instance();
        return -1;
    }

    int total_jobs_proc = 0;
    for (int n : opt.jobs_proc)
        total_jobs_proc += n;

    StreamFramePool pool;
    if (opt.stream_mode && allocate_frame_ring(pool, total_jobs_proc + 10, opt.width, opt.height) != 0)
    {
        fprintf(stderr, "allocate stream frame pool failed\n");
        ncnn::destroy_gpu_instance();
        return -1;
    }

    std::vector<Orvex*> engines;
    if (create_engines(opt, engines) != 0)
    {
        free_frame_ring(pool);
        ncnn::destroy_gpu_instance();
        return -1;
    }

    LoaderArgs loader_args;
    StreamReaderArgs reader_args;
    std::vector<ProcessorArgs> processor_args(engines.size());
    SaverArgs saver_args;
    StreamWriterArgs writer_args;

    PipelineThreads threads;

    // start: loader, processing threads entry by entry, savers
    {
        if (opt.stream_mode)
        {
            reader_args.pool = &pool;
            reader_args.scale = opt.scale;
            reader_args.rounds = opt.rounds;
            reader_args.result = 0;
            threads.loader = new ncnn::Thread(load_stream, &reader_args);
        }
        else
        {
            loader_args.scale = opt.scale;
            loader_args.jobs_load = opt.jobs_load;
            // handed over, not copied: they are as long as the directory
            loader_args.inpaths.swap(opt.inpaths);
            loader_args.outpaths.swap(opt.outpaths);
            threads.loader = new ncnn::Thread(load, &loader_args);
        }

        for (size_t i = 0; i < engines.size(); i++)
        {
            processor_args[i].engine = engines[i];
            for (int j = 0; j < opt.jobs_proc[i]; j++)
                threads.processors.push_back(new ncnn::Thread(proc, &processor_args[i]));
        }

        if (opt.stream_mode)
        {
            writer_args.pool = &pool;
            writer_args.result = 0;
            threads.savers.push_back(new ncnn::Thread(save_stream, &writer_args));
        }
        else
        {
            saver_args.verbose = opt.verbose;
            for (int i = 0; i < opt.jobs_save; i++)
                threads.savers.push_back(new ncnn::Thread(save, &saver_args));
        }
    }

    // drain, in the order of the start
    Task end;
    end.id = END_TASK_ID;
    drain_pipeline(threads, toproc, tosave, end);

    int ret = 0;
    if (opt.stream_mode && (reader_args.result != 0 || writer_args.result != 0))
        ret = -1;

    // teardown, in reverse order of acquisition
    {
        delete_pipeline_threads(threads);

        opt.inpaths.clear();
        opt.outpaths.clear();
        loader_args.inpaths.clear();
        loader_args.outpaths.clear();

        delete_engines(engines);
        free_frame_ring(pool);
        ncnn::destroy_gpu_instance();
    }

    return ret;
}
