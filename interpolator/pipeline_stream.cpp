#include "pipeline_stream.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "available_memory.h"
#include "control_rows.h"
#include "in_id_order.h"
#include "run_memory.h"
#include "stream_output.h"

int allocate_frame_pool(StreamFramePool& pool, int capacity, int width, int height)
{
    // the pool is filled below, where a memory cgroup would end a process
    // that has less: it must fit in what the process may take first
    const double pool_bytes = ((double)capacity + 1) * width * height * 3;
    if (pool_bytes > (double)available_memory_bytes())
        return -1;

    if (allocate_frame_ring(pool, capacity, width, height) != 0)
        return -1;
    pool.frame0_copy = (unsigned char*)malloc(pool.frame_bytes);
    if (!pool.frame0_copy)
    {
        free_frame_pool(pool);
        return -1;
    }

    // filled now, so that the system counts them as used from the start:
    // the memory the run's calls may take is measured after this
    for (int i = 0; i < pool.capacity; i++)
        memset(pool.frames[i], 0, pool.frame_bytes);
    memset(pool.frame0_copy, 0, pool.frame_bytes);
    return 0;
}

void free_frame_pool(StreamFramePool& pool)
{
    free_frame_ring(pool);
    free(pool.frame0_copy);
    pool.frame0_copy = 0;
}

int stream_read_frame(StreamFramePool* pool, int n, bool* eof)
{
    const int slot = n % pool->capacity;

    // claim the slot once no queued or unwritten row uses its frame
    pool->lock.lock();
    while (pool->use_count[slot] != 0)
        pool->cond.wait(pool->lock);
    const int previous = pool->slot_frame[slot];
    pool->slot_frame[slot] = n;
    pool->lock.unlock();

    const size_t got = fread(pool->frames[slot], 1, pool->frame_bytes, stdin);

    if (got == 0)
    {
        // the slot's old frame was not touched: it stays resident
        pool->lock.lock();
        if (pool->slot_frame[slot] == n)
            pool->slot_frame[slot] = previous;
        pool->lock.unlock();
        *eof = true;
        return 0;
    }

    if (got < pool->frame_bytes)
    {
        fprintf(stderr, "partial frame in input stream (%u of %u bytes), aborting\n", (unsigned int)got,
                (unsigned int)pool->frame_bytes);
        return -1;
    }

    if (n == 0)
        memcpy(pool->frame0_copy, pool->frames[0], pool->frame_bytes);
    return 0;
}

// Pins the slots of frames a and b (b -1: none) if both are still resident.
static bool pin_if_resident(StreamFramePool* pool, int a, int b)
{
    const int slot_a = a % pool->capacity;
    const int slot_b = b >= 0 ? b % pool->capacity : -1;

    pool->lock.lock();
    const bool resident = pool->slot_frame[slot_a] == a && (b < 0 || pool->slot_frame[slot_b] == b);
    if (resident)
    {
        pool->use_count[slot_a]++;
        if (b >= 0)
            pool->use_count[slot_b]++;
    }
    pool->lock.unlock();
    return resident;
}

static void unpin(StreamFramePool* pool, int frame)
{
    release_frame_slot(pool, frame % pool->capacity);
}

static ncnn::Mat frame_view(StreamFramePool* pool, unsigned char* pixels)
{
    return ncnn::Mat(pool->width, pool->height, (void*)pixels, (size_t)3u, 3);
}

// Reads frames from *read_count on until frame last has been read or the
// input ends. Returns 0 (with *eof set at the end of the input) or -1.
static int read_frames_through(StreamFramePool* pool, int64_t last, int* read_count, bool* eof)
{
    while (!*eof && *read_count <= last)
    {
        if (stream_read_frame(pool, *read_count, eof) != 0)
            return -1;
        if (!*eof)
            (*read_count)++;
    }
    return 0;
}

// Queues row j. Returns 0, or -1 after its message.
static int queue_row(StreamFramePool* pool, RunMemory* memory, int j, int p, float timestep, int* read_count, bool* eof)
{
    Task task;
    task.id = j;
    task.timestep = timestep;

    if (p == -1)
    {
        // the last frame of the stream with the copy of frame 0
        if (read_frames_through(pool, INT_MAX, read_count, eof) != 0)
            return -1;
        if (*read_count == 0)
        {
            fprintf(stderr, "input stream is empty\n");
            return -1;
        }
        task.in0_frame = *read_count - 1;
        task.in1_frame = -1;
    }
    else
    {
        if (read_frames_through(pool, (int64_t)p + 1, read_count, eof) != 0)
            return -1;
        if ((int64_t)p + 1 >= *read_count)
        {
            fprintf(stderr, "input stream ended before control table row %d (pair %d)\n", j, p);
            return -1;
        }
        task.in0_frame = p;
        task.in1_frame = p + 1;
    }

    if (!pin_if_resident(pool, task.in0_frame, task.in1_frame))
    {
        fprintf(stderr,
                "control table row %d references a frame that is no longer resident (pairIndex must be non-decreasing)\n",
                j);
        return -1;
    }

    task.in0image = frame_view(pool, pool->frames[task.in0_frame % pool->capacity]);
    task.in1image = frame_view(pool, task.in1_frame >= 0 ? pool->frames[task.in1_frame % pool->capacity]
                                                         : pool->frame0_copy);
    reserve_stream_output(memory, task.reservation, pool->width, pool->height);
    task.outimage.create(pool->width, pool->height, (size_t)3u, 3);
    if (task.outimage.empty())
    {
        fprintf(stderr, "allocate output frame for control table row %d failed, aborting\n", j);
        release_frame(memory, task.reservation);
        unpin(pool, task.in0_frame);
        if (task.in1_frame >= 0)
            unpin(pool, task.in1_frame);
        return -1;
    }

    toproc.put(task);
    return 0;
}

void* load_stream(void* _args)
{
    StreamReaderArgs* args = (StreamReaderArgs*)_args;
    const ControlRows& rows = *args->rows;

    int read_count = 0; // frames read so far
    bool eof = false;
    args->result = 0;
    for (size_t j = 0; j < rows.size(); j++)
    {
        if (queue_row(args->pool, args->memory, (int)j, rows[j].pair_index, rows[j].timestep, &read_count, &eof) != 0)
        {
            args->result = -1;
            break;
        }
    }
    return 0;
}

void* save_stream(void* _args)
{
    StreamWriterArgs* args = (StreamWriterArgs*)_args;
    StreamFramePool* pool = args->pool;

    int written = 0;
    bool failed = false;

    take_in_id_order(tosave, END_TASK_ID, [&](const Task& row) {
        if (!failed && !write_stream_frame(row.outimage, pool->frame_bytes, &written))
            failed = true;

        // only now may the reader refill the inputs, which the output may share
        unpin(pool, row.in0_frame);
        if (row.in1_frame >= 0)
            unpin(pool, row.in1_frame);
        FrameReservation output = row.reservation;
        release_frame(args->memory, output);
    });

    if (failed)
    {
        args->result = -1;
    }
    else if (written != args->rows)
    {
        fprintf(stderr, "written frame count %d != control table rows %d\n", written, args->rows);
        args->result = -1;
    }
    else
    {
        args->result = 0;
    }
    return 0;
}
