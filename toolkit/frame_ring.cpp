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
    ring.frames.assign(capacity, (unsigned char*)0);
    ring.slot_frame.assign(capacity, -1);
    ring.use_count.assign(capacity, 0);

    // frames past 2 GB are beyond the engines' int arithmetic
    if ((uint64_t)width * height * 3 > INT_MAX)
        return -1;

    for (int i = 0; i < capacity; i++)
    {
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
    for (size_t i = 0; i < ring.frames.size(); i++)
    {
        free(ring.frames[i]);
        ring.frames[i] = 0;
    }
}

void release_frame_slot(FrameRing* ring, int slot)
{
    ring->lock.lock();
    ring->use_count[slot] -= 1;
    if (ring->use_count[slot] == 0)
        ring->cond.signal();
    ring->lock.unlock();
}
