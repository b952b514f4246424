// orvex: upscales images, or raw video frames streamed through standard input
// and output, with a super-resolution network on Vulkan GPUs.
//
// main owns everything a run uses: the engines (one per GPU entry), the
// stream frame pool, the threads and their argument records. It sets them up
// on its own thread, starts the loader, the processing threads and the
// savers in that order behind a start gate, lets them work once all of them
// started, and stops them in that order with end Tasks. When one cannot
// start, the started ones return at the gate and the run ends with -1.

#include <locale.h>
#include <stdio.h>

#include <new>
#include <vector>

#include "gpu.h"
#include "option.h"
#include "platform.h"

#include "available_memory.h"
#include "console.h"
#include "options.h"
#include "orvex.h"
#include "pipeline_file.h"
#include "pipeline_stream.h"
#include "pipeline_threads.h"
#include "task.h"
#include "thread_records.h"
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

// Fills the per-GPU defaults and checks the GPU entries (needs the GPU
// instance): an index without a GPU, or a GPU whose device could not be
// made, is invalid. Returns 0, or -1 after the message.
static int set_up_gpu_entries(Options& opt)
{
    fill_gpu_entry_defaults(opt.gpuid, opt.jobs_proc);
    if (opt.tilesize.empty())
        opt.tilesize.assign(opt.gpuid.size(), 0);

    const int gpu_count = ncnn::get_gpu_count();
    for (int gpu : opt.gpuid)
    {
        if (gpu < 0 || gpu >= gpu_count || !gpu_device_made(gpu))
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

// One engine per GPU entry, in order. Loading runs the main thread's
// regions with ncnn's default thread count, which the networks keep (their
// weights are converted there), whose worker threads are started first. A
// model that does not load, or workers that cannot start, end the run
// before any thread could write images made without it: returns -1 with no
// engine left (the engine, or the start, has said what failed).
static int create_engines(const Options& opt, std::vector<Orvex*>& engines)
{
    const int load_threads = ncnn::Option().num_threads;
    for (size_t i = 0; i < opt.gpuid.size(); i++)
    {
        if (start_loading_workers(load_threads, (int)i, false) != 0)
        {
            delete_engines(engines);
            return -1;
        }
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

typedef ThreadRecords<LoaderArgs, StreamReaderArgs, ProcessorArgs, SaverArgs, StreamWriterArgs>
    OrvexThreadRecords;

// Starts the threads behind the pipeline's gate (start_pipeline_threads).
// Returns 0, or -1 after the message of the first that could not start.
static int start_threads(Options& opt, const std::vector<Orvex*>& engines, StreamFramePool& pool,
                         OrvexThreadRecords& records, PipelineThreads& threads)
{
    records.reader.pool = &pool;
    records.reader.scale = opt.scale;
    records.reader.rounds = opt.rounds;
    records.reader.result = 0;

    records.loader.scale = opt.scale;
    records.loader.jobs_load = opt.jobs_load;
    // handed over, not copied: they are as long as the directory
    records.loader.inpaths.swap(opt.inpaths);
    records.loader.outpaths.swap(opt.outpaths);

    records.processors.resize(engines.size());
    for (size_t i = 0; i < engines.size(); i++)
        records.processors[i].engine = engines[i];

    records.writer.pool = &pool;
    records.writer.result = 0;

    records.saver.verbose = opt.verbose;

    const ThreadCounts counts = {opt.stream_mode != 0, opt.jobs_load, opt.jobs_proc,
                                 std::vector<bool>(engines.size(), false), opt.jobs_save};
    const ThreadRoutines routines = {load, load_stream, proc, 0, save, save_stream};
    return start_pipeline_threads(threads, records, routines, counts);
}

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    keep_heap_arenas_few_under_address_limit();

    // a closed output pipe must fail a write, not kill the process
    ignore_sigpipe();

    Options opt;
    if (read_options(argc, argv, opt) != 0)
        return -1;

    // every count is known from the command line, and checked before
    // anything starts
    clamp_load_save_threads(&opt.jobs_load, &opt.jobs_save, opt.stream_mode);
    const int total_jobs_proc = count_processing_threads(processing_threads_asked(opt.gpuid, opt.jobs_proc),
                                                         opt.jobs_load, opt.jobs_save);
    if (total_jobs_proc < 0)
        return -1;

    com_initialize();
    ncnn::create_gpu_instance();

    if (set_up_gpu_entries(opt) != 0)
    {
        ncnn::destroy_gpu_instance();
        return -1;
    }

    StreamFramePool pool;
    if (opt.stream_mode
        && allocate_frame_ring(pool, total_jobs_proc + STREAM_POOL_SPARE_SLOTS, opt.width, opt.height) != 0)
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

    OrvexThreadRecords records;
    PipelineThreads threads;

    const bool started = start_threads(opt, engines, pool, records, threads) == 0;
    Task end;
    end.id = END_TASK_ID;
    int ret = run_pipeline(threads, started, toproc, tosave, end);
    if (ret == 0 && opt.stream_mode && (records.reader.result != 0 || records.writer.result != 0))
        ret = -1;

    // teardown, in reverse order of acquisition (the threads are joined)
    {
        opt.inpaths.clear();
        opt.outpaths.clear();
        records.loader.inpaths.clear();
        records.loader.outpaths.clear();

        delete_engines(engines);
        free_frame_ring(pool);
        ncnn::destroy_gpu_instance();
    }

    return ret;
}
