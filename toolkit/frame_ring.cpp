/*
 * Builds, tears down and releases slots of a ring of equally sized raw frame buffers. Allocation
 * records the capacity first, because the freeing function walks that many slots and also cleans
 * up after a half-finished allocation.
 */
#include "frame_ring.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

int allocate_frame_ring(FrameRing& ring, int capacity, int width, int height)
{
    ring.capacity = capacity;
    ring.width = width;
    ring.height = height;
    ring.frame_bytes = (size_t)((uint64_t)width * height * 3);

    // frames past 2 GB are beyond the engines' int arithmetic
    if (capacity < 1 || (uint64_t)width * height * 3 > INT_MAX)
        return -1;

    // Zeroed pointers make a partial ring freeable: if slot 2 of 4 fails, slots 2 and 3 are still
    // null and free ignores them.
    ring.frames = (unsigned char**)calloc(capacity, sizeof(unsigned char*));
    ring.slot_frame = (int*)malloc(capacity * sizeof(int));
    ring.use_count = (int*)calloc(capacity, sizeof(int));
    if (!ring.frames || !ring.slot_frame || !ring.use_count)
    {
        free_frame_ring(ring);
        return -1;
    }

    for (int i = 0; i < capacity; i++)
    {
        ring.slot_frame[i] = -1;
        ring.frames[i] = (unsigned char*)malloc(ring.frame_bytes);
        if (!ring.frames[i])
        {
            free_frame_ring(ring);
            return -1;
        }
    }
    return 0;
}

void free_frame_ring(FrameRing& ring)
{
    if (ring.frames)
    {
        for (int i = 0; i < ring.capacity; i++)
            free(ring.frames[i]);
    }
    free(ring.frames);
    free(ring.slot_frame);
    free(ring.use_count);
    ring.frames = 0;
    ring.slot_frame = 0;
    ring.use_count = 0;
}

void release_frame_slot(FrameRing* ring, int slot)
{
    // Count and signal change under one lock, so a thread that tests use_count under it before
    // waiting cannot miss the wake-up.
    ring->lock.lock();
    ring->use_count[slot] -= 1;
    if (ring->use_count[slot] == 0)
        ring->cond.signal();
    ring->lock.unlock();
}
