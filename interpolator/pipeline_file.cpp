#include "pipeline_file.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "console.h"
#include "decode_image.h"
#include "encode_image.h"
#include "job_lists.h"
#include "lattix.h"
#include "pipeline_start.h"
#include "paths.h"
#include "run_memory.h"
#include "task.h"

// Defined in this order so that tosave is destroyed first at exit.
TaskQueue<Task> toproc;
TaskQueue<Task> tosave;

int decode_image(const std::wstring& path, ncnn::Mat& image, const ImageFileInfo* info)
{
    // a file seen before is read only as far as it was seen, and decoded
    // only within what was set aside for it
    size_t max_bytes = MAX_INPUT_FILE_BYTES;
    double most_bytes = HUGE_VAL;
    if (info && info->known)
    {
        max_bytes = (size_t)std::min<uint64_t>(max_bytes, info->length);
        most_bytes = decoding_bytes(*info);
    }

    int w = 0, h = 0, c = 0;
    unsigned char* pixels = decode_image_file(path, &w, &h, &c, false, max_bytes, most_bytes);
    if (!pixels)
    {
        fwprintf_utf8(stderr, L"decode image %ls failed\n", path.c_str());
        return -1;
    }
    image = ncnn::Mat(w, h, (void*)pixels, (size_t)3u, 3);
    return 0;
}

// Decodes job i and queues it; a job that fails is reported and dropped.
static void load_one(const LoaderArgs* args, int i)
{
    Job job;
    make_job(*args->jobs, i, job);

    Task task;
    task.id = i;
    task.in0path.swap(job.in0path);
    task.in1path.swap(job.in1path);
    task.outpath.swap(job.outpath);
    task.timestep = job.timestep;

    // everything the frame takes, from reading its files to saving it, is
    // set aside before any of it is taken: the files' headers tell how much
    const std::wstring ext = get_file_extension(task.outpath);
    ImageFileInfo in0, in1;
    if (args->memory && args->memory->admission)
    {
        inspect_image_file(task.in0path, &in0);
        inspect_image_file(task.in1path, &in1);
        if (reserve_undecoded_frame(args->memory, task.reservation, in0, in1, ext, task.timestep) != 0)
        {
            fwprintf_utf8(stderr, L"interpolate %ls failed\n", task.outpath.c_str());
            return;
        }
    }

    // both always decode, so that a pair of bad files reports both
    const int ret0 = decode_image(task.in0path, task.in0image, &in0);
    const int ret1 = decode_image(task.in1path, task.in1image, &in1);

    bool ok = ret0 == 0 && ret1 == 0;
    if (ok && (task.in0image.w != task.in1image.w || task.in0image.h != task.in1image.h))
    {
        fwprintf_utf8(stderr, L"input images %ls and %ls differ in size, %ls skipped\n", task.in0path.c_str(),
                      task.in1path.c_str(), task.outpath.c_str());
        ok = false;
    }
    if (ok)
    {
        reserve_file_frame(args->memory, task.reservation, task.in0image.w, task.in0image.h, ext, task.timestep);
        task.outimage.create(task.in0image.w, task.in0image.h, (size_t)3u, 3);
        if (task.outimage.empty())
        {
            fwprintf_utf8(stderr, L"allocate output image for %ls failed\n", task.outpath.c_str());
            ok = false;
        }
    }

    if (!ok)
    {
        free(task.in0image.data);
        free(task.in1image.data);
        release_frame(args->memory, task.reservation);
        return;
    }

    toproc.put(task);
}

void* load(void* _args)
{
    const LoaderArgs* args = (const LoaderArgs*)_args;
    const int count = args->jobs->count;

    // thread t of T handles jobs t, t + T, t + 2T, ...
    #pragma omp parallel for schedule(static, 1) num_threads(args->jobs_load)
    for (int i = 0; i < count; i++)
    {
        load_one(args, i);
    }

    return 0;
}

void* proc(void* _args)
{
    const ProcessorArgs* args = (const ProcessorArgs*)_args;

    for (;;)
    {
        Task task;
        toproc.take(task);
        if (task.id == END_TASK_ID)
            break;

        const int ret = args->engine->process(task.in0image, task.in1image, task.timestep, task.outimage);
        frame_processed(args->memory, task.reservation);
        if (ret != 0)
        {
            // never handed on as if good: the stream writer stops at an empty
            // output; a file is reported here and not written
            task.outimage.release();
            if (task.outpath.empty())
            {
                fprintf(stderr, "interpolate control table row %d failed, aborting\n", task.id);
            }
            else
            {
                fwprintf_utf8(stderr, L"interpolate %ls failed\n", task.outpath.c_str());
                free(task.in0image.data);
                free(task.in1image.data);
                release_frame(args->memory, task.reservation);
                continue;
            }
        }

        tosave.put(task);
    }

    return 0;
}

int start_proc_workers(void* _args)
{
    const ProcessorArgs* args = (const ProcessorArgs*)_args;
    return start_worker_team(args->workers);
}

void* save(void* _args)
{
    const SaverArgs* args = (const SaverArgs*)_args;

    for (;;)
    {
        Task task;
        tosave.take(task);
        if (task.id == END_TASK_ID)
            break;

        const ncnn::Mat& out = task.outimage;
        const std::wstring ext = get_file_extension(task.outpath);
        const int success = encode_image_file(task.outpath, ext, out.w, out.h, 3, out.data, args->quality);

        if (!success)
            fwprintf_utf8(stderr, L"encode image %ls failed\n", task.outpath.c_str());

        // only now: the engine may have made the output a view of an input
        free(task.in0image.data);
        free(task.in1image.data);
        task.outimage.release();
        release_frame(args->memory, task.reservation);

        if (success && args->verbose)
            fwprintf_utf8(stderr, L"%ls %ls %f -> %ls done\n", task.in0path.c_str(), task.in1path.c_str(),
                          (double)task.timestep, task.outpath.c_str());
    }

    return 0;
}
