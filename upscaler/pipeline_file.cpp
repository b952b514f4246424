#include "pipeline_file.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "console.h"
#include "decode_image.h"
#include "encode_image.h"
#include "files.h"
#include "orvex.h"
#include "paths.h"
#include "pipeline_stream.h"
#include "task.h"
#include "unicode.h"

// Defined in this order so that tosave is destroyed first at exit.
TaskQueue<Task> toproc;
TaskQueue<Task> tosave;

// Decodes job i and queues it; a job that fails is reported and skipped.
static void load_one(const LoaderArgs* args, int i)
{
    const std::wstring& inpath = args->inpaths[i];

    int w = 0, h = 0, c = 0;
    unsigned char* pixels = decode_image_file(inpath, &w, &h, &c, true, MAX_INPUT_FILE_BYTES);
    if (!pixels)
    {
        fwprintf_utf8(stderr, L"decode image %ls failed\n", inpath.c_str());
        return;
    }

    Task task;
    task.id = i;
    task.inpath = inpath;
    task.outpath = args->outpaths[i];
    task.inimage = ncnn::Mat(w, h, (void*)pixels, (size_t)c, c);

    // beyond 2 GB of pixels the engine's and the encoders' int arithmetic breaks
    const int64_t outw = (int64_t)w * args->scale;
    const int64_t outh = (int64_t)h * args->scale;
    if (outw <= INT_MAX && outh <= INT_MAX && outw * outh * c <= INT_MAX)
        task.outimage.create((int)outw, (int)outh, (size_t)c, c);
    if (task.outimage.empty())
    {
        fwprintf_utf8(stderr, L"allocate output image for %ls failed\n", inpath.c_str());
        free(pixels);
        return;
    }

    // JPEG has no alpha: keep it by writing PNG beside the requested name
    if (c == 4 && output_format_from_extension(get_file_extension(task.outpath)) == L"jpg")
    {
        task.outpath = args->outpaths[i] + L".png";
        fwprintf_utf8(stderr, L"image %ls has alpha channel ! %ls will output %ls\n", inpath.c_str(),
                      inpath.c_str(), task.outpath.c_str());
    }

    toproc.put(task);
}

void* load(void* _args)
{
    const LoaderArgs* args = (const LoaderArgs*)_args;
    const int count = (int)args->inpaths.size();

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

        if (task.rounds > 0)
        {
            process_rounds(args->engine, task);
        }
        else if (args->engine->process(task.inimage, task.outimage) != 0)
        {
            // the engine has said why; nothing goes to a saver, so the
            // decoded input is freed here
            fwprintf_utf8(stderr, L"upscale image %ls failed\n", task.inpath.c_str());
            free(task.inimage.data);
            continue;
        }

        tosave.put(task);
    }

    return 0;
}

// Creates the output file's folder when it is missing. Returns 0, or -1
// when it cannot be created.
static int make_output_folder(const std::wstring& outpath)
{
    std::wstring full;
    if (!get_full_path(outpath, full))
        return -1;

    const size_t slash = full.rfind(L'/');
    const std::wstring folder = slash == 0 ? std::wstring(L"/") : full.substr(0, slash);
    if (get_file_attributes(folder) != FILE_ATTR_NONE)
        return 0;

    const std::string notice = "Create folder: [" + bytes_from_wide(folder) + "].\n";
    fwrite(notice.data(), 1, notice.size(), stdout);
    fflush(stdout);

    // another saver may be creating the same folder right now; that is fine
    return create_directories(folder);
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

        // only the output is needed from here on
        free(task.inimage.data);
        task.inimage = ncnn::Mat();

        const ncnn::Mat& out = task.outimage;
        int success = 0;
        if (!out.empty() && make_output_folder(task.outpath) == 0)
        {
            const std::wstring ext = get_file_extension(task.outpath);
            success = encode_image_file(task.outpath, ext, out.w, out.h, out.elempack, out.data);
        }

        if (!success)
            fwprintf_utf8(stderr, L"encode image %ls failed\n", task.outpath.c_str());
        else if (args->verbose)
            fwprintf_utf8(stderr, L"%ls -> %ls done\n", task.inpath.c_str(), task.outpath.c_str());
    }

    return 0;
}
