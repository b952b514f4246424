// lattix: synthesises in-between frames with an optical-flow interpolation
// network on Vulkan GPUs: between two images, over a directory of frames, or
// for a control table over raw frames streamed through standard input and
// output.
//
// main owns everything a run uses: the file jobs or the control table, the
// engines (one per GPU entry), the stream frame pool, the threads and their
// argument records. It sets them up on its own thread, starts the loader,
// the processing threads and the savers in that order behind a start gate,
// lets them work once all of them started, and stops them in that order
// with end Tasks. When one cannot start, the started ones return at the
// gate and the run ends with -1.

#include <locale.h>
#include <omp.h>
#include <stdio.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "cpu.h"
#include "gpu.h"
#include "platform.h"

#include "available_memory.h"
#include "console.h"
#include "control_table.h"
#include "job_lists.h"
#include "lattix.h"
#include "options.h"
#include "paths.h"
#include "pipeline_file.h"
#include "pipeline_stream.h"
#include "pipeline_threads.h"
#include "run_memory.h"
#include "task.h"
#include "thread_records.h"
#include "unicode.h"

// -l: one line per GPU, index and device name, on standard output.
static int list_gpus()
{
    std::string listing;
    const int gpu_count = ncnn::get_gpu_count();
    for (int i = 0; i < gpu_count; i++)
    {
        char line[300];
        snprintf(line, sizeof(line), "%d: %s\n", i, ncnn::get_gpu_info(i).device_name());
        listing += line;
    }
    fwrite(listing.data(), 1, listing.size(), stdout);
    fflush(stdout);
    ncnn::destroy_gpu_instance();
    return 0;
}

// -m as given when it is a directory, else beside the executable.
static std::wstring resolve_model_directory(const std::wstring& modeldir)
{
    if (directory_exists(modeldir))
        return modeldir;
    return get_executable_directory() + modeldir;
}

// Fills the per-entry defaults and checks the GPU entries (needs the GPU
// instance): an index without a GPU, or a GPU whose device could not be
// made, is invalid. -1 is the CPU, which gets one processing thread whose
// count becomes the engine's CPU thread count. Returns 0, or -1 after the
// message.
static int set_up_gpu_entries(Options& opt, std::vector<int>& cpu_threads, std::vector<int>& threads_per_entry)
{
    fill_gpu_entry_defaults(opt.gpuid, opt.jobs_proc);
    const int cpu_count = std::max(ncnn::get_cpu_count(), 1);

    const int gpu_count = ncnn::get_gpu_count();
    for (int gpu : opt.gpuid)
    {
        if (gpu < -1 || gpu >= gpu_count || (gpu >= 0 && !gpu_device_made(gpu)))
        {
            fprintf(stderr, "invalid gpu device\n");
            return -1;
        }
    }

    cpu_threads.clear();
    threads_per_entry.clear();
    for (size_t i = 0; i < opt.gpuid.size(); i++)
    {
        if (opt.gpuid[i] == -1)
        {
            cpu_threads.push_back(std::min(opt.jobs_proc[i], cpu_count));
            threads_per_entry.push_back(1);
        }
        else
        {
            cpu_threads.push_back(1);
            threads_per_entry.push_back(opt.jobs_proc[i]);
        }
    }
    return 0;
}

// The command line's processing threads, checked before anything starts:
// -j's count of each entry, one for a CPU entry. Returns 0, or -1 after
// "too many threads".
static int check_thread_counts(const Options& opt)
{
    std::vector<int> per_entry = processing_threads_asked(opt.gpuid, opt.jobs_proc);
    for (size_t i = 0; i < opt.gpuid.size(); i++)
    {
        if (opt.gpuid[i] == -1)
            per_entry[i] = 1;
    }
    return count_processing_threads(per_entry, opt.jobs_load, opt.jobs_save) < 0 ? -1 : 0;
}

static void delete_engines(std::vector<Lattix*>& engines)
{
    for (size_t i = 0; i < engines.size(); i++)
        delete engines[i];
    engines.clear();
}

// One engine per GPU entry, in order, each loaded before the next is made.
// A CPU entry's loading runs the main thread's regions with its CPU thread
// count, whose worker threads are started first. A model that does not
// load, or workers that cannot start, end the run before any thread could
// start: returns -1 with no engine left (the engine, or the start, has said
// what failed).
static int create_engines(const Options& opt, const std::wstring& modeldir, const std::vector<int>& cpu_threads,
                          std::vector<Lattix*>& engines)
{
    for (size_t i = 0; i < opt.gpuid.size(); i++)
    {
        if (opt.gpuid[i] == -1 && start_loading_workers(cpu_threads[i], (int)i, true) != 0)
        {
            delete_engines(engines);
            return -1;
        }
        Lattix* engine = new Lattix(opt.gpuid[i], opt.spatial_tta != 0, opt.temporal_tta != 0,
                                    opt.half_res_flow != 0, cpu_threads[i], opt.model.generation == 2,
                                    opt.model.generation == 4, opt.model.size_multiple);
        engines.push_back(engine);
        if (engine->load(modeldir) != 0)
        {
            delete_engines(engines);
            return -1;
        }
    }
    return 0;
}

// Everything between the checks of the command line and the GPU set-up:
// the control table or the file jobs, and the model directory.
static int prepare_run(const Options& opt, ControlRows& control_rows, FileJobs& jobs, std::wstring& modeldir)
{
    if (opt.stream_mode && read_control_table(opt.control_table_path, control_rows) != 0)
        return -1;

    // A directory's file list grows with it, so memory that runs out there
    // refuses the run; it is the one place where our allocations grow with
    // the input without a bound of ours (the control table has its own).
    try
    {
        if (opt.two_image_mode)
        {
            if (build_two_image_jobs(opt.input0path, opt.input1path, opt.outputpath, opt.timestep, jobs) != 0)
                return -1;
        }
        else if (!opt.stream_mode)
        {
            if (build_directory_jobs(opt.inputpath, opt.outputpath, opt.numframe, opt.stem, opt.format, jobs) != 0)
                return -1;
        }
    }
    catch (const std::bad_alloc&)
    {
        fprintf(stderr, "file list does not fit in memory\n");
        return -1;
    }

    modeldir = resolve_model_directory(opt.modeldir);
    if (opt.stream_mode && (!file_opens(modeldir + L"/flownet.param") || !file_opens(modeldir + L"/flownet.bin")))
    {
        fprintf(stderr, "model files not found in model dir\n");
        return -1;
    }
    return 0;
}

typedef ThreadRecords<LoaderArgs, StreamReaderArgs, ProcessorArgs, SaverArgs, StreamWriterArgs>
    LattixThreadRecords;

// The threads of the run's pipeline, by kind.
static ThreadCounts pipeline_thread_counts(const Options& opt, const std::vector<int>& threads_per_entry)
{
    ThreadCounts counts = {opt.stream_mode != 0, opt.jobs_load, threads_per_entry, {}, opt.jobs_save};
    for (size_t i = 0; i < opt.gpuid.size(); i++)
        counts.cpu_entry.push_back(opt.gpuid[i] == -1);
    return counts;
}

// Starts the threads behind the pipeline's gate (start_pipeline_threads): a
// CPU entry's processing thread starts its calls' workers first. Returns 0,
// or -1 after the message of the first that could not start.
static int start_threads(const Options& opt, const std::vector<Lattix*>& engines, const ThreadCounts& counts,
                         const std::vector<int>& cpu_threads, const FileJobs& jobs, const ControlRows& control_rows,
                         StreamFramePool& pool, RunMemory& memory, LattixThreadRecords& records,
                         PipelineThreads& threads)
{
    records.reader.pool = &pool;
    records.reader.rows = &control_rows;
    records.reader.memory = &memory;
    records.reader.result = 0;

    records.loader.jobs_load = opt.jobs_load;
    records.loader.jobs = &jobs;
    records.loader.memory = &memory;

    records.processors.resize(engines.size());
    for (size_t i = 0; i < engines.size(); i++)
    {
        records.processors[i].engine = engines[i];
        records.processors[i].memory = &memory;
        // a CPU entry's calls run on worker threads of their own
        records.processors[i].workers = cpu_threads[i];
    }

    records.writer.pool = &pool;
    records.writer.rows = (int)control_rows.size();
    records.writer.memory = &memory;
    records.writer.result = 0;

    records.saver.verbose = opt.verbose;
    records.saver.quality = opt.quality;
    records.saver.memory = &memory;

    const ThreadRoutines routines = {load, load_stream, proc, start_proc_workers, save, save_stream};
    return start_pipeline_threads(threads, records, routines, counts);
}

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    // large blocks go back to the system when freed: the run's memory
    // admission counts on the process holding what it uses
    return_large_blocks_when_freed();
    keep_heap_arenas_few_under_address_limit();

    // a closed output pipe must fail a write, not kill the process
    ignore_sigpipe();

    Options opt;
    const ParseResult parsed = parse_options(wide_arguments(argc, argv), opt);
    if (parsed == PARSE_LIST_GPUS)
        return list_gpus();
    if (parsed != PARSE_OK || check_options(opt) != 0)
        return -1;

    ControlRows control_rows;
    FileJobs jobs;
    std::wstring modeldir;
    if (prepare_run(opt, control_rows, jobs, modeldir) != 0)
        return -1;

    // every count is known from the command line, and checked before
    // anything starts
    clamp_load_save_threads(&opt.jobs_load, &opt.jobs_save, opt.stream_mode);
    if (check_thread_counts(opt) != 0)
        return -1;

    com_initialize();
    ncnn::create_gpu_instance();

    std::vector<int> cpu_threads;
    std::vector<int> threads_per_entry;
    if (set_up_gpu_entries(opt, cpu_threads, threads_per_entry) != 0)
    {
        ncnn::destroy_gpu_instance();
        return -1;
    }

    // within the counts checked above
    const int total_jobs_proc = count_processing_threads(threads_per_entry, opt.jobs_load, opt.jobs_save);

    StreamFramePool pool;
    if (opt.stream_mode
        && allocate_frame_pool(pool, total_jobs_proc + STREAM_POOL_SPARE_SLOTS, opt.width, opt.height) != 0)
    {
        fprintf(stderr, "allocate stream frame pool failed\n");
        ncnn::destroy_gpu_instance();
        return -1;
    }

    std::vector<Lattix*> engines;
    if (create_engines(opt, modeldir, cpu_threads, engines) != 0)
    {
        free_frame_pool(pool);
        ncnn::destroy_gpu_instance();
        return -1;
    }

    // what the CPU entries' calls and the frames may take, from now on,
    // beside the threads about to start
    const ThreadCounts counts = pipeline_thread_counts(opt, threads_per_entry);
    RunMemory memory;
    MemoryAdmission* admission =
        create_run_admission(engines, opt.gpuid, count_threads_to_start(counts, cpu_threads, omp_get_thread_limit()),
                             opt.stream_mode, memory);

    LattixThreadRecords records;
    PipelineThreads threads;

    const bool started =
        start_threads(opt, engines, counts, cpu_threads, jobs, control_rows, pool, memory, records, threads) == 0;
    Task end;
    end.id = END_TASK_ID;
    int ret = run_pipeline(threads, started, toproc, tosave, end);
    if (ret == 0 && opt.stream_mode && (records.reader.result != 0 || records.writer.result != 0))
        ret = -1;

    // teardown, in reverse order of acquisition (the threads are joined)
    {
        delete_engines(engines);
        delete admission;
        free_frame_pool(pool);
        ncnn::destroy_gpu_instance();
    }

    return ret;
}
