#include "pipeline_stream.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include "in_id_order.h"
#include "orvex.h"
#include "stream_output.h"

// Waits until the slot of frame n is free and claims it. Returns the slot's
// previous frame number.
static int claim_slot(StreamFramePool* pool, int slot, int n)
{
    pool->lock.lock();
    while (pool->use_count[slot] != 0)
        pool->cond.wait(pool->lock);
    const int previous = pool->slot_frame[slot];
    pool->slot_frame[slot] = n;
    pool->use_count[slot] = 1;
    pool->lock.unlock();
    return previous;
}

static void unclaim_slot(StreamFramePool* pool, int slot, int n, int previous)
{
    pool->lock.lock();
    if (pool->slot_frame[slot] == n)
        pool->slot_frame[slot] = previous;
    pool->use_count[slot] = 0;
    pool->lock.unlock();
}

void* load_stream(void* _args)
{
    StreamReaderArgs* args = (StreamReaderArgs*)_args;
    StreamFramePool* pool = args->pool;

    for (int n = 0;; n++)
    {
        const int slot = n % pool->capacity;
        const int previous = claim_slot(pool, slot, n);

        const size_t got = fread(pool->frames[slot], 1, pool->frame_bytes, stdin);

        if (got == 0)
        {
            unclaim_slot(pool, slot, n, previous);
            if (ferror(stdin))
            {
                fprintf(stderr, "cannot read from the input stream, aborting\n");
                args->result = -1;
            }
            else
            {
                args->result = 0;
            }
            break;
        }

        if (got < pool->frame_bytes)
        {
            // the slot stays claimed; the partial frame is dropped
            if (ferror(stdin))
                fprintf(stderr, "cannot read from the input stream (%u of %u bytes read), aborting\n",
                        (unsigned int)got, (unsigned int)pool->frame_bytes);
            else
                fprintf(stderr, "partial frame in input stream (%u of %u bytes), aborting\n", (unsigned int)got,
                        (unsigned int)pool->frame_bytes);
            args->result = -1;
            break;
        }

        Task task;
        task.id = n;
        task.scale = args->scale;
        task.rounds = args->rounds;
        task.inimage = ncnn::Mat(pool->width, pool->height, (void*)pool->frames[slot], (size_t)3u, 3);
        toproc.put(task);
    }

    return 0;
}

// A new output of w x h times scale, like input; empty when it cannot be made
// (or would pass 2 GB, beyond which the engine's int arithmetic breaks).
static ncnn::Mat create_round_output(const ncnn::Mat& input, int scale)
{
    ncnn::Mat out;
    const int64_t w = (int64_t)input.w * scale;
    const int64_t h = (int64_t)input.h * scale;
    if (w <= INT_MAX && h <= INT_MAX && w * h * input.elempack <= INT_MAX)
        out.create((int)w, (int)h, (size_t)input.elempack, input.elempack);
    return out;
}

void process_rounds(const Orvex* engine, Task& task)
{
    ncnn::Mat input = task.inimage; // a view over the pool slot
    for (int r = 0; r < task.rounds; r++)
    {
        ncnn::Mat output = create_round_output(input, task.scale);
        if (output.empty())
        {
            fprintf(stderr, "allocate output frame %d failed, aborting\n", task.id);
            task.outimage.release();
            return;
        }
        if (engine->process(input, output) != 0)
        {
            fprintf(stderr, "process frame %d failed, aborting\n", task.id);
            task.outimage.release();
            return;
        }
        // the previous round's output is released once it is no longer the input
        task.outimage = output;
        input = output;
    }
}

void* save_stream(void* _args)
{
    StreamWriterArgs* args = (StreamWriterArgs*)_args;
    StreamFramePool* pool = args->pool;

    int written = 0;
    bool failed = false;

    take_in_id_order(tosave, END_TASK_ID, [&](const Task& task) {
        const ncnn::Mat& frame = task.outimage;
        if (!failed && !write_stream_frame(frame, (size_t)frame.w * frame.h * frame.elempack, &written))
            failed = true;

        release_frame_slot(pool, task.id % pool->capacity);
    });

    args->result = failed ? -1 : 0;
    return 0;
}
