// The ring of raw input frames of stream mode. Frame n is read into slot
// n % capacity, and only once no Task uses the slot's previous frame any
// more. lock guards slot_frame and use_count only.
#pragma once

#include <stddef.h>

#include <vector>

#include "platform.h" // ncnn::Mutex, ncnn::ConditionVariable

struct FrameRing
{
    int capacity = 0;
    int width = 0;
    int height = 0;
    size_t frame_bytes = 0;
    std::vector<unsigned char*> frames;
    std::vector<int> slot_frame; // -1 until a slot has held a frame
    std::vector<int> use_count;  // Tasks in flight that use the slot's frame
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond; // signalled when a use_count drops to 0
};

// Allocates capacity slots of width x height x 3 bytes, none holding a frame
// or in use. Returns 0, or -1 when a slot cannot be allocated or a frame would
// pass 2^31 - 1 bytes (what was allocated is freed).
int allocate_frame_ring(FrameRing& ring, int capacity, int width, int height);

void free_frame_ring(FrameRing& ring);

// Drops one use of the slot's frame, waking the reader when it was the last.
void release_frame_slot(FrameRing* ring, int slot);
